#pragma once

#include "platform/runtime/LogText.h"
#include "platform/webrtc/SctpMessageLengths.h"

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalinth::webrtc {

struct ReceivedMessage {
    std::string bytes;
    bool isBinary = false;
    bool operator==(const ReceivedMessage&) const = default;
};

// Joins the pieces of the ordered messages of one stream, in order, from the
// lengths the wire showed. A message longer than `maxBytes` is dropped with one
// log line (a few a minute at most). When the pieces handed on and the wire
// disagree (a piece the wire never carried, more bytes than it carried, a text
// piece joining a binary one, a message the peer abandoned, a message whose
// rest never comes), the joiner hands on what it held, piece by piece, and
// from then on passes every piece on as it comes: nothing is lost, merged or
// held back for good.
class MessageJoiner {
public:
    MessageJoiner(std::uint16_t stream, bool ordered, std::size_t maxBytes)
        : stream_(stream), ordered_(ordered), maxBytes_(maxBytes) {}

    // The messages that `piece` completes: none while more of a message is to
    // come, several when the joiner falls out of step with the wire.
    std::vector<ReceivedMessage> add(SctpMessageLengths& lengths, ReceivedMessage piece);

    // How long a message may wait for a piece that the wire has carried.
    static constexpr std::chrono::seconds stallLimit{5};
    // Hands on, piece by piece, a message whose rest the wire has carried but
    // which got no piece for `stallLimit` (and passes pieces on as they come
    // from then on): nothing is held back for good. Call it now and then.
    std::vector<ReceivedMessage> releaseStalled(SctpMessageLengths& lengths);

    bool passesThrough() const noexcept { return passThrough_; }

private:
    std::vector<ReceivedMessage> fallBack(std::optional<ReceivedMessage> piece);
    std::vector<ReceivedMessage> passOn(ReceivedMessage piece);
    void dropHeld();
    void logTooLong();

    std::uint16_t stream_;
    bool ordered_;
    std::size_t maxBytes_;
    bool passThrough_ = false;
    // Sequence number 0 carries the channel's opening handshake.
    std::uint16_t nextSequence_ = 1;
    bool started_ = false;
    std::vector<ReceivedMessage> held_;  // the pieces of message `nextSequence_` so far
    std::size_t heldBytes_ = 0;
    bool dropping_ = false;  // message `nextSequence_` is too long: its pieces are dropped
    std::chrono::steady_clock::time_point lastPiece_;
    runtime::LogRateLimit lines_;
};

}  // namespace korvalinth::webrtc
