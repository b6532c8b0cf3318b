#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace korvalinth::webrtc {

// webrtcbin 1.22 hands a data-channel message larger than 64 KiB to the
// channel in several pieces (its SCTP stack delivers partial messages and the
// end-of-record mark is lost). This registry reads the lengths of ordered
// messages from the SCTP DATA chunks on the wire, so a channel can join the
// pieces again. Safe to use from any thread.
class SctpMessageLengths {
public:
    // One SCTP packet as it enters the association (after DTLS).
    void observePacket(const std::uint8_t* data, std::size_t size);

    struct Length {
        enum class Status { unseen, partial, complete } status = Status::unseen;
        std::size_t bytes = 0;  // when complete
        bool operator==(const Length&) const = default;
    };

    // What is known of the user-data length of the ordered message (stream,
    // sequence number): complete once all of its chunks have been seen.
    Length length(std::uint16_t stream, std::uint16_t sequence) const;
    void forget(std::uint16_t stream, std::uint16_t sequence);

private:
    struct Message {
        std::set<std::uint32_t> tsns;
        std::size_t bytes = 0;
        std::optional<std::uint32_t> firstTsn;
        std::optional<std::uint32_t> lastTsn;
        bool empty = false;  // an empty message travels as one byte
    };

    mutable std::mutex mutex_;
    std::map<std::pair<std::uint16_t, std::uint16_t>, Message> messages_;
};

// Joins the pieces of the ordered messages of one stream, in order.
class MessageJoiner {
public:
    MessageJoiner(std::uint16_t stream, bool ordered) : stream_(stream), ordered_(ordered) {}

    // The whole message once `piece` completes it; nullopt while more is to come.
    std::optional<std::string> add(SctpMessageLengths& lengths, std::string piece);

private:
    std::uint16_t stream_;
    bool ordered_;
    // Sequence number 0 carries the channel's opening handshake.
    std::uint16_t nextSequence_ = 1;
    std::string pending_;
};

}  // namespace korvalinth::webrtc
