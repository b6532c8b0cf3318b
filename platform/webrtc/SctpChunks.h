#pragma once

#include <cstddef>
#include <cstdint>

// Reading SCTP packets: big-endian fields, and the chunks after the common
// header.
namespace korvalinth::webrtc::sctp {

inline std::uint16_t read16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t read32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Calls `f(type, chunk, length)` for every chunk of the packet, up to the
// first one that does not fit in it.
template <class F>
void forEachChunk(const std::uint8_t* packet, std::size_t size, F f) {
    constexpr std::size_t commonHeader = 12;
    for (std::size_t at = commonHeader; at + 4 <= size;) {
        const std::size_t length = read16(packet + at + 2);
        if (length < 4 || at + length > size) return;
        f(packet[at], packet + at, length);
        at += (length + 3) & ~std::size_t(3);
    }
}

}  // namespace korvalinth::webrtc::sctp
