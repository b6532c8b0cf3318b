/*
 * Measures ordered messages from the SCTP packets that carry them, keyed by stream and sequence
 * number. observePacket splits a packet into chunks and holds the mutex while its helpers run:
 * DATA chunks add their payload to a record, and FORWARD-TSN chunks mark records as untracked.
 * length reports a size as final only when an unbroken run of TSNs joins the first chunk to the
 * last. Records leave through forget, by age, or by eviction when the table is full.
 */
#include "platform/webrtc/SctpMessageLengths.h"

#include "platform/webrtc/SctpChunks.h"

#include <algorithm>

namespace korvalinth::webrtc {
namespace {

using sctp::read16;
using sctp::read32;

constexpr std::uint8_t kDataChunk = 0, kForwardTsnChunk = 192;
constexpr std::uint8_t kUnordered = 0x04, kBeginning = 0x02, kEnding = 0x01;
constexpr std::uint32_t kChannelProtocol = 50, kEmptyString = 56, kEmptyBinary = 57;
constexpr std::size_t kDataHeader = 16, kForwardTsnHeader = 8;

// Adds `n` to the ascending, disjoint runs; false when it was there already.
bool insert(std::vector<std::pair<std::int64_t, std::int64_t>>& runs, std::int64_t n) {
    // Finds the first run that ends at or after n. With runs [0,2] and [5,6], both 5 and 3 find
    // [5,6], but only 5 lies inside it and is a duplicate.
    auto next = std::lower_bound(runs.begin(), runs.end(), n,
                                 [](const auto& run, std::int64_t value) { return run.second < value; });
    if (next != runs.end() && next->first <= n) return false;
    bool joinsNext = next != runs.end() && next->first == n + 1;
    bool joinsPrevious = next != runs.begin() && std::prev(next)->second == n - 1;
    // Adding 3 to [0,2] and [4,6] closes the gap and leaves the single run [0,6].
    if (joinsPrevious && joinsNext) {
        std::prev(next)->second = next->second;
        runs.erase(next);
    } else if (joinsPrevious) {
        std::prev(next)->second = n;
    } else if (joinsNext) {
        next->first = n;
    } else {
        runs.insert(next, {n, n});
    }
    return true;
}

}  // namespace

SctpMessageLengths::SctpMessageLengths(Clock clock) : clock_(std::move(clock)) {}

void SctpMessageLengths::observePacket(const std::uint8_t* data, std::size_t size) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    expire(now);
    sctp::forEachChunk(data, size, [&](std::uint8_t type, const std::uint8_t* chunk, std::size_t length) {
        if (type == kDataChunk) observeData(chunk, length, now);
        if (type == kForwardTsnChunk) observeForwardTsn(chunk, length, now);
    });
}

void SctpMessageLengths::observeData(const std::uint8_t* chunk, std::size_t length, TimePoint now) {
    const auto flags = chunk[1];
    if (length < kDataHeader || (flags & kUnordered)) return;
    const auto tsn = read32(chunk + 4);
    auto& message = entry({read16(chunk + 8), read16(chunk + 10)}, now);
    if (message.untracked) return;
    // Offsets count from the first chunk seen, which need not be the message's beginning, so an
    // earlier chunk arriving late gets a negative one. The signed 32-bit difference holds across a
    // TSN wrap: base 0xFFFFFFFE and TSN 1 give 3.
    if (message.runs.empty()) message.baseTsn = tsn;
    const std::int64_t n = std::int32_t(tsn - message.baseTsn);
    if (!insert(message.runs, n)) return;  // a retransmission
    // A chunk outside the message's first and last one, a second first or
    // last one, or too many gaps: the chunks cannot be told apart any more.
    const bool outside = (message.first && n < *message.first) || (message.last && n > *message.last);
    const bool twice = ((flags & kBeginning) && message.first) || ((flags & kEnding) && message.last);
    if (outside || twice || message.runs.size() > maxTsnRuns) return giveUp(message);
    message.bytes += length - kDataHeader;
    // A message that fits in one chunk carries both flags, so first and last become the same
    // offset.
    if (flags & kBeginning) {
        message.first = n;
        message.ppid = read32(chunk + 12);
    }
    if (flags & kEnding) message.last = n;
}

void SctpMessageLengths::giveUp(Message& message) {
    // The record stays as a marker: later chunks of the message are ignored, and length answers
    // untracked instead of a wrong size.
    message.untracked = true;
    message.runs = {};
}

// The peer gave up on the ordered messages that a FORWARD-TSN chunk names.
void SctpMessageLengths::observeForwardTsn(const std::uint8_t* chunk, std::size_t length, TimePoint now) {
    // Each entry is four bytes, stream then sequence number, so a chunk of length 16 names two
    // messages. A message not seen before gets a record too, so that length can report it as
    // untracked.
    for (std::size_t at = kForwardTsnHeader; at + 4 <= length; at += 4) {
        giveUp(entry({read16(chunk + at), read16(chunk + at + 2)}, now));
    }
}

SctpMessageLengths::Message& SctpMessageLengths::entry(Key key, TimePoint now) {
    auto found = messages_.find(key);
    if (found == messages_.end()) {
        if (messages_.size() >= maxMessages) {
            // This linear scan runs only when a new key meets a full table, and evicts the record
            // left untouched the longest.
            messages_.erase(std::min_element(messages_.begin(), messages_.end(), [](const auto& a, const auto& b) {
                return a.second.touched < b.second.touched;
            }));
        }
        found = messages_.emplace(key, Message{}).first;
    }
    // A retransmitted chunk counts as a touch as well, since observeData comes here before it
    // looks for duplicates.
    found->second.touched = now;
    return found->second;
}

void SctpMessageLengths::expire(TimePoint now) {
    // The full sweep runs at most once a second and only when a packet arrives, so a record can
    // outlive its lifetime somewhat.
    if (now - lastExpiry_ < std::chrono::seconds(1)) return;
    lastExpiry_ = now;
    std::erase_if(messages_, [now](const auto& item) { return now - item.second.touched > lifetime; });
}

SctpMessageLengths::Length SctpMessageLengths::length(std::uint16_t stream, std::uint16_t sequence) const {
    std::lock_guard lock(mutex_);
    auto it = messages_.find({stream, sequence});
    if (it == messages_.end()) return {};
    const auto& message = it->second;
    if (message.untracked) return {Length::Status::untracked, 0};
    // Having both ends is not enough: a missing middle chunk leaves two runs, and the byte count
    // would be short.
    const bool whole = message.first && message.last && message.runs.size() == 1 &&
                       message.runs.front() == std::pair{*message.first, *message.last};
    if (!whole) return {Length::Status::partial, message.bytes};
    if (message.ppid == kChannelProtocol) return {Length::Status::control, message.bytes};
    const bool empty = message.ppid == kEmptyString || message.ppid == kEmptyBinary;
    return {Length::Status::complete, empty ? 0 : message.bytes};
}

void SctpMessageLengths::forget(std::uint16_t stream, std::uint16_t sequence) {
    std::lock_guard lock(mutex_);
    messages_.erase({stream, sequence});
}

std::size_t SctpMessageLengths::trackedMessages() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

}  // namespace korvalinth::webrtc
