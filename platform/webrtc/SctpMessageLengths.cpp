#include "platform/webrtc/SctpMessageLengths.h"

#include <string>

namespace korvalinth::webrtc {
namespace {

std::uint16_t read16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t read32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

constexpr std::uint8_t kDataChunk = 0;
constexpr std::uint8_t kUnordered = 0x04, kBeginning = 0x02, kEnding = 0x01;
constexpr std::uint32_t kEmptyString = 56, kEmptyBinary = 57;
constexpr std::size_t kCommonHeader = 12, kDataHeader = 16;

}  // namespace

void SctpMessageLengths::observePacket(const std::uint8_t* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    for (std::size_t at = kCommonHeader; at + 4 <= size;) {
        auto type = data[at];
        auto flags = data[at + 1];
        std::size_t length = read16(data + at + 2);
        if (length < 4 || at + length > size) return;
        if (type == kDataChunk && length >= kDataHeader && !(flags & kUnordered)) {
            auto tsn = read32(data + at + 4);
            auto& message = messages_[{read16(data + at + 8), read16(data + at + 10)}];
            if (message.tsns.insert(tsn).second) {
                message.bytes += length - kDataHeader;
                auto ppid = read32(data + at + 12);
                message.empty = ppid == kEmptyString || ppid == kEmptyBinary;
                if (flags & kBeginning) message.firstTsn = tsn;
                if (flags & kEnding) message.lastTsn = tsn;
            }
        }
        at += (length + 3) & ~std::size_t(3);
    }
}

SctpMessageLengths::Length SctpMessageLengths::length(std::uint16_t stream, std::uint16_t sequence) const {
    std::lock_guard lock(mutex_);
    auto it = messages_.find({stream, sequence});
    if (it == messages_.end()) return {};
    const auto& message = it->second;
    if (!message.firstTsn || !message.lastTsn ||
        std::uint32_t(*message.lastTsn - *message.firstTsn + 1) != message.tsns.size())
        return {Length::Status::partial, 0};
    return {Length::Status::complete, message.empty ? 0 : message.bytes};
}

void SctpMessageLengths::forget(std::uint16_t stream, std::uint16_t sequence) {
    std::lock_guard lock(mutex_);
    messages_.erase({stream, sequence});
}

std::optional<std::string> MessageJoiner::add(SctpMessageLengths& lengths, std::string piece) {
    if (!ordered_) return piece;
    if (nextSequence_ == 1) lengths.forget(stream_, 0);
    pending_ += piece;
    // A piece of a message still arriving is held; a message never seen on
    // the wire is passed on as it is.
    auto known = lengths.length(stream_, nextSequence_);
    using Status = SctpMessageLengths::Length::Status;
    if (known.status == Status::partial) return std::nullopt;
    if (known.status == Status::complete && pending_.size() < known.bytes) return std::nullopt;
    lengths.forget(stream_, nextSequence_);
    ++nextSequence_;
    return std::exchange(pending_, {});
}

}  // namespace korvalinth::webrtc
