#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace korvalinth::webrtc {

// The send handle of one open data channel. It refers to the channel without
// owning it: once the channel is gone, `send` refuses every message and
// `bufferedAmount` and `unacknowledgedBytes` read 0. All may be called from any
// thread.
struct DataChannelSink {
    // Sends one message: binary when `isBinary`, text otherwise. False when the
    // channel refused it (not open, failed or gone): the message is not sent.
    std::function<bool(const std::string& bytes, bool isBinary)> send;
    // Bytes queued on the channel and not yet sent.
    std::function<std::uint64_t()> bufferedAmount;
    // Bytes sent and not yet acknowledged by the peer (queued, in the
    // transport or on the wire). Empty when the channel cannot tell.
    std::function<std::uint64_t()> unacknowledgedBytes;
};

}  // namespace korvalinth::webrtc
