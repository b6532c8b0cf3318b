/*
 * Keeps two running totals for each stream, and their difference is what the peer still has to
 * acknowledge. handed raises the first; the second grows when a SACK seen by observeIncoming
 * covers a chunk that observeOutgoing queued, or when the full queue pushes its oldest chunk out.
 * Outgoing packets must be shown in sending order, since a TSN not above the highest seen is taken
 * for a retransmission.
 */
#include "platform/webrtc/SctpAcknowledgements.h"

#include "platform/webrtc/SctpChunks.h"

namespace korvalinth::webrtc {
namespace {

using sctp::read16;
using sctp::read32;

constexpr std::uint8_t kDataChunk = 0, kSackChunk = 3;
constexpr std::size_t kDataHeader = 16, kSackHeader = 8;
// The channel protocol's own messages, and the one-byte stand-ins of empty
// messages, were never handed on by a channel as user data.
constexpr std::uint32_t kChannelProtocol = 50, kEmptyString = 56, kEmptyBinary = 57;

// The signed difference survives wraparound: 2 comes after 0xFFFFFFFF, as the difference is 3.
bool after(std::uint32_t a, std::uint32_t b) { return std::int32_t(a - b) > 0; }

}  // namespace

void SctpAcknowledgements::handed(std::uint16_t stream, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    streams_[stream].handed += bytes;
}

void SctpAcknowledgements::observeOutgoing(const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    sctp::forEachChunk(data, size, [this](std::uint8_t type, const std::uint8_t* chunk, std::size_t length) {
        if (type != kDataChunk || length < kDataHeader) return;
        const auto tsn = read32(chunk + 4);
        if (highestTsn_ && !after(tsn, *highestTsn_)) return;  // a retransmission
        highestTsn_ = tsn;
        const auto ppid = read32(chunk + 12);
        // Acknowledging bytes that handed never counted would make the remainder too small.
        if (ppid == kChannelProtocol || ppid == kEmptyString || ppid == kEmptyBinary) return;
        if (inFlight_.size() >= maxTrackedChunks) {
            acknowledgeUpTo(inFlight_.front().tsn);
        }
        inFlight_.push_back({tsn, read16(chunk + 8), std::uint32_t(length - kDataHeader)});
    });
}

void SctpAcknowledgements::observeIncoming(const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    sctp::forEachChunk(data, size, [this](std::uint8_t type, const std::uint8_t* chunk, std::size_t length) {
        if (type == kSackChunk && length >= kSackHeader) acknowledgeUpTo(read32(chunk + 4));
    });
}

void SctpAcknowledgements::acknowledgeUpTo(std::uint32_t cumulativeTsn) {
    // The queue ascends, so the first chunk beyond the cumulative TSN ends the walk, and a late or
    // repeated SACK removes nothing.
    while (!inFlight_.empty() && !after(inFlight_.front().tsn, cumulativeTsn)) {
        streams_[inFlight_.front().stream].acknowledged += inFlight_.front().bytes;
        inFlight_.pop_front();
    }
}

std::uint64_t SctpAcknowledgements::unacknowledged(std::uint16_t stream) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(stream);
    if (found == streams_.end()) return 0;
    const auto& [handed, acknowledged] = found->second;
    // If packets are acknowledged before handed has counted their message, the subtraction would
    // wrap, hence the 0.
    return handed > acknowledged ? handed - acknowledged : 0;
}

}  // namespace korvalinth::webrtc
