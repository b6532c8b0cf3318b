/*
 * Rebuilds whole messages from the pieces of one stream by comparing the bytes held so far with
 * the length that SctpMessageLengths recorded for nextSequence_. When they match, add returns the
 * joined message and moves on to the next number; when they contradict each other, fallBack turns
 * passThrough_ on for good. The joiner does not lock its own state, so calls to it must not
 * overlap.
 */
#include "platform/webrtc/MessageJoiner.h"

#include "platform/webrtc/PeerConnection.h"

#include <utility>

namespace korvalinth::webrtc {

using Status = SctpMessageLengths::Length::Status;

std::vector<ReceivedMessage> MessageJoiner::add(SctpMessageLengths& lengths, ReceivedMessage piece) {
    if (!ordered_ || passThrough_) return passOn(std::move(piece));
    // Counting starts at 1, so the record of number 0 is removed here, once; otherwise it would
    // stay until it is expired or evicted.
    if (!std::exchange(started_, true)) lengths.forget(stream_, 0);
    auto known = lengths.length(stream_, nextSequence_);
    // The channel's own protocol messages never reach the channel's user.
    while (known.status == Status::control && held_.empty() && !dropping_) {
        lengths.forget(stream_, nextSequence_++);
        known = lengths.length(stream_, nextSequence_);
    }
    const std::size_t got = heldBytes_ + piece.bytes.size();
    const bool kindChanged = !held_.empty() && held_.front().isBinary != piece.isBinary;
    // With 200 bytes held and 300 known, a piece of 150 makes 350 and cannot belong to this
    // message.
    if ((known.status != Status::partial && known.status != Status::complete) || got > known.bytes || kindChanged)
        return fallBack(std::move(piece));

    if (!dropping_ && (got > maxBytes_ || known.bytes > maxBytes_)) {
        logTooLong();
        dropHeld();
        dropping_ = true;
    }
    // Bytes are counted even while dropping, because the count is what shows where the overlong
    // message ends.
    heldBytes_ = got;
    lastPiece_ = lengths.now();
    if (!dropping_) held_.push_back(std::move(piece));
    if (known.status == Status::partial || got < known.bytes) return {};

    // The 16-bit number wraps from 65535 to 0, as SCTP's stream sequence numbers do.
    lengths.forget(stream_, nextSequence_++);
    std::vector<ReceivedMessage> whole;
    if (!dropping_) {
        whole.push_back({{}, held_.front().isBinary});
        whole.front().bytes.reserve(heldBytes_);
        for (const auto& held : held_) whole.front().bytes += held.bytes;
    }
    dropHeld();
    dropping_ = false;
    return whole;
}

std::vector<ReceivedMessage> MessageJoiner::releaseStalled(SctpMessageLengths& lengths) {
    if (passThrough_ || (held_.empty() && !dropping_) || lengths.now() - lastPiece_ < stallLimit) return {};
    // A message whose chunks are still arriving is waited for (until the
    // wire's record of it expires).
    if (lengths.length(stream_, nextSequence_).status == Status::partial) return {};
    return fallBack(std::nullopt);
}

std::vector<ReceivedMessage> MessageJoiner::fallBack(std::optional<ReceivedMessage> piece) {
    passThrough_ = true;
    log(LogLevel::warning, "dataChannel stream=" + std::to_string(stream_) +
                               ": the messages and the wire disagree, passing messages on as they come");
    std::vector<ReceivedMessage> out = std::move(held_);
    dropHeld();
    // The piece that broke the match goes after the held ones, which keeps the order of arrival,
    // and is still subject to maxBytes_.
    if (piece)
        for (auto& message : passOn(std::move(*piece))) out.push_back(std::move(message));
    return out;
}

std::vector<ReceivedMessage> MessageJoiner::passOn(ReceivedMessage piece) {
    if (piece.bytes.size() <= maxBytes_) return {std::move(piece)};
    logTooLong();
    return {};
}

void MessageJoiner::logTooLong() {
    auto line = "dataChannel stream=" + std::to_string(stream_) + ": a message of more than " +
                std::to_string(maxBytes_) + " bytes dropped";
    if (auto admitted = lines_.admit("too long", std::move(line))) log(LogLevel::warning, *admitted);
}

void MessageJoiner::dropHeld() {
    held_.clear();
    heldBytes_ = 0;
}

}  // namespace korvalinth::webrtc
