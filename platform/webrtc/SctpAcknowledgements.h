#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace korvalinth::webrtc {

// How much of what a channel has handed to its SCTP association the peer has
// not acknowledged yet: queued in front of the association, held in it, or on
// the wire. The association takes little (webrtcbin 1.22 turns data away once
// about 600 KB wait for acknowledgement) and a sender it turns away waits up to
// 100 ms for room, so a fast sender keeps this below that instead. The acknowledgements are
// read from the packets themselves: the DATA chunks leaving the association
// and the cumulative acknowledgements of the SACK chunks entering it. It keeps
// at most `maxTrackedChunks` chunks (the oldest count as acknowledged beyond
// that). Safe to use from any thread.
class SctpAcknowledgements {
public:
    static constexpr std::size_t maxTrackedChunks = 65536;

    // `bytes` of one message that the channel on `stream` handed on.
    void handed(std::uint16_t stream, std::size_t bytes);
    // One SCTP packet leaving the association (before DTLS).
    void observeOutgoing(const std::uint8_t* data, std::size_t size);
    // One SCTP packet entering the association (after DTLS).
    void observeIncoming(const std::uint8_t* data, std::size_t size);

    std::uint64_t unacknowledged(std::uint16_t stream) const;

private:
    struct Chunk {
        std::uint32_t tsn;
        std::uint16_t stream;
        std::uint32_t bytes;
    };
    struct Stream {
        std::uint64_t handed = 0;
        std::uint64_t acknowledged = 0;
    };

    void acknowledgeUpTo(std::uint32_t cumulativeTsn);

    mutable std::mutex mutex_;
    std::deque<Chunk> inFlight_;  // ascending chunk numbers, each sent once
    std::optional<std::uint32_t> highestTsn_;
    std::map<std::uint16_t, Stream> streams_;
};

}  // namespace korvalinth::webrtc
