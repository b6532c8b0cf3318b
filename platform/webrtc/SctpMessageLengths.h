#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korvalinth::webrtc {

// webrtcbin 1.22 hands a data-channel message larger than 64 KiB to the
// channel in several pieces (its SCTP stack delivers partial messages and the
// end-of-record mark is lost). This registry reads the lengths of ordered
// messages from the SCTP DATA chunks on the wire, so a channel can join the
// pieces again. Whatever the peer sends, it stays small: it tracks at most
// `maxMessages` messages (the oldest make room), forgets a message that got
// no chunk for `lifetime`, and gives up on a message whose chunks are too
// scattered to follow. Safe to use from any thread.
class SctpMessageLengths {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t maxMessages = 4096;
    static constexpr std::chrono::seconds lifetime{30};
    // Runs of chunk numbers a message may have gaps between before it is
    // given up on; a message sent in order has one.
    static constexpr std::size_t maxTsnRuns = 64;

    explicit SctpMessageLengths(Clock clock = &std::chrono::steady_clock::now);

    // One SCTP packet as it enters the association (after DTLS).
    void observePacket(const std::uint8_t* data, std::size_t size);

    struct Length {
        enum class Status {
            unseen,     // no chunk of it seen, or forgotten
            partial,    // chunks still to come; `bytes` seen so far
            complete,   // every chunk seen; `bytes` in all (0 for an empty message)
            control,    // a channel-protocol message, which the channel never hands on
            untracked,  // abandoned by the peer, or its chunks were too scattered to follow
        } status = Status::unseen;
        std::size_t bytes = 0;
        bool operator==(const Length&) const = default;
    };

    // What is known of the user-data length of the ordered message (stream,
    // sequence number).
    Length length(std::uint16_t stream, std::uint16_t sequence) const;
    void forget(std::uint16_t stream, std::uint16_t sequence);
    std::size_t trackedMessages() const;
    std::chrono::steady_clock::time_point now() const { return clock_(); }

private:
    using Key = std::pair<std::uint16_t, std::uint16_t>;
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Message {
        std::uint32_t baseTsn = 0;                                 // chunk numbers are kept relative to it
        std::vector<std::pair<std::int64_t, std::int64_t>> runs;  // seen chunk numbers, [first, last], ascending
        std::size_t bytes = 0;
        std::optional<std::int64_t> first;
        std::optional<std::int64_t> last;
        std::uint32_t ppid = 0;  // of the first chunk
        bool untracked = false;
        TimePoint touched;
    };

    void observeData(const std::uint8_t* chunk, std::size_t length, TimePoint now);
    void observeForwardTsn(const std::uint8_t* chunk, std::size_t length, TimePoint now);
    static void giveUp(Message& message);
    Message& entry(Key key, TimePoint now);
    void expire(TimePoint now);

    Clock clock_;
    mutable std::mutex mutex_;
    std::map<Key, Message> messages_;
    TimePoint lastExpiry_{};
};

}  // namespace korvalinth::webrtc
