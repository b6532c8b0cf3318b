#pragma once

#include "platform/webrtc/SctpMessageLengths.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace korvalinth::webrtc::testing {

struct Chunk {
    std::uint32_t tsn;
    std::uint16_t stream, sequence;
    std::size_t payload;
    bool begin, end;
    bool unordered = false;
    std::uint32_t ppid = 53;
};

inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, std::uint16_t(v >> 16));
    put16(out, std::uint16_t(v));
}

// An SCTP packet: common header, then the DATA chunks (with padding) and a
// SACK-like chunk of another type that must be skipped.
inline std::vector<std::uint8_t> packet(const std::vector<Chunk>& chunks) {
    std::vector<std::uint8_t> out(12, 0);
    const std::uint8_t sack[] = {3, 0, 0, 8, 0, 0, 0, 0};
    for (auto byte : sack) out.push_back(byte);
    for (const auto& c : chunks) {
        out.push_back(0);
        out.push_back(std::uint8_t((c.unordered ? 4 : 0) | (c.begin ? 2 : 0) | (c.end ? 1 : 0)));
        put16(out, std::uint16_t(16 + c.payload));
        put32(out, c.tsn);
        put16(out, c.stream);
        put16(out, c.sequence);
        put32(out, c.ppid);
        out.insert(out.end(), c.payload, 'x');
        while (out.size() % 4) out.push_back(0);
    }
    return out;
}

// A packet with one FORWARD-TSN chunk that abandons the (stream, sequence) pairs.
inline std::vector<std::uint8_t> forwardTsn(std::uint32_t cumulativeTsn,
                                            const std::vector<std::pair<std::uint16_t, std::uint16_t>>& skipped) {
    std::vector<std::uint8_t> out(12, 0);
    out.push_back(192);
    out.push_back(0);
    put16(out, std::uint16_t(8 + 4 * skipped.size()));
    put32(out, cumulativeTsn);
    for (auto [stream, sequence] : skipped) {
        put16(out, stream);
        put16(out, sequence);
    }
    return out;
}

// A packet with one SACK chunk that acknowledges every chunk up to `cumulativeTsn`.
inline std::vector<std::uint8_t> sack(std::uint32_t cumulativeTsn) {
    std::vector<std::uint8_t> out(12, 0);
    const std::uint8_t header[] = {3, 0, 0, 16};
    out.insert(out.end(), std::begin(header), std::end(header));
    put32(out, cumulativeTsn);
    put32(out, 1048576);  // the receiver's window
    put32(out, 0);        // no gap blocks, no duplicates
    return out;
}

// A message of `bytes` on (stream, sequence) in chunks of `chunk` bytes,
// numbered from `tsn` on (which is left past its last chunk).
inline std::vector<Chunk> message(std::uint32_t& tsn, std::uint16_t stream, std::uint16_t sequence, std::size_t bytes,
                                  std::uint32_t ppid = 53, std::size_t chunk = 1192) {
    std::vector<Chunk> chunks;
    std::size_t sent = 0;
    do {
        auto size = std::min(chunk, bytes - sent);
        chunks.push_back({tsn++, stream, sequence, size, sent == 0, sent + size == bytes, false, ppid});
        sent += size;
    } while (sent < bytes);
    return chunks;
}

}  // namespace korvalinth::webrtc::testing
