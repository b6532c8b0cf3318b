#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace korvalinth::webrtc {

// webrtcbin hands a text message on as a C string, which ends at the text's
// first NUL character. This keeps the text pieces of every stream as they left
// the SCTP stack, so that a channel hands on the text as it was sent. It keeps
// at most `maxTexts` texts and `maxBytes` bytes (the oldest make room). Safe to
// use from any thread.
class ReceivedTexts {
public:
    static constexpr std::size_t maxTexts = 1024;
    static constexpr std::size_t maxBytes = 4 * 1024 * 1024;
    // How many of a stream's oldest texts are tried against a delivered one.
    static constexpr std::size_t searchDepth = 4;

    // A text piece of `stream` on its way to the channel.
    void record(std::uint16_t stream, std::string text);

    // The text that webrtcbin handed on as `delivered`: the stream's oldest
    // recorded text that reads `delivered` up to its first NUL (texts before
    // it were never handed on and are dropped), or `delivered` itself.
    std::string take(std::uint16_t stream, std::string_view delivered);

private:
    struct Text {
        std::uint16_t stream;
        std::string bytes;
    };

    std::mutex mutex_;
    std::deque<Text> texts_;
    std::size_t bytes_ = 0;
};

}  // namespace korvalinth::webrtc
