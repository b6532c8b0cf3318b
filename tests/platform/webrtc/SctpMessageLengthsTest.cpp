#include "platform/webrtc/SctpMessageLengths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalinth::webrtc {
namespace {

struct Chunk {
    std::uint32_t tsn;
    std::uint16_t stream, sequence;
    std::size_t payload;
    bool begin, end;
    bool unordered = false;
    std::uint32_t ppid = 53;
};

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, std::uint16_t(v >> 16));
    put16(out, std::uint16_t(v));
}

// An SCTP packet: common header, then the DATA chunks (with padding) and a
// SACK-like chunk of another type that must be skipped.
std::vector<std::uint8_t> packet(const std::vector<Chunk>& chunks) {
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

using Length = SctpMessageLengths::Length;
const Length unseen{};
const Length partial{Length::Status::partial, 0};
Length complete(std::size_t bytes) { return {Length::Status::complete, bytes}; }

class MessageLengths : public ::testing::Test {
protected:
    void observe(const std::vector<Chunk>& chunks) {
        auto bytes = packet(chunks);
        lengths.observePacket(bytes.data(), bytes.size());
    }
    SctpMessageLengths lengths;
};

TEST_F(MessageLengths, AMessageIsKnownOnceEveryChunkArrived) {
    observe({{10, 2, 1, 1192, true, false}, {12, 2, 1, 1000, false, true}});
    EXPECT_EQ(lengths.length(2, 1), partial) << "chunk 11 is missing";
    observe({{11, 2, 1, 1193, false, false}, {11, 2, 1, 1193, false, false}});  // and a retransmission
    EXPECT_EQ(lengths.length(2, 1), complete(1192 + 1193 + 1000));
    lengths.forget(2, 1);
    EXPECT_EQ(lengths.length(2, 1), unseen);
}

TEST_F(MessageLengths, StreamsAndSequencesAreApartUnorderedAndEmptyAreSpecial) {
    observe({{1, 2, 1, 5, true, true}, {2, 4, 1, 7, true, true}, {3, 2, 2, 9, true, true},
             {4, 6, 0, 3, true, true, true}, {5, 8, 1, 1, true, true, false, 57}});
    EXPECT_EQ(lengths.length(2, 1), complete(5));
    EXPECT_EQ(lengths.length(4, 1), complete(7));
    EXPECT_EQ(lengths.length(2, 2), complete(9));
    EXPECT_EQ(lengths.length(6, 0), unseen) << "unordered messages are not tracked";
    EXPECT_EQ(lengths.length(8, 1), complete(0)) << "an empty message travels as one byte";
}

TEST_F(MessageLengths, ATruncatedPacketIsReadOnlyAsFarAsItIsWhole) {
    auto bytes = packet({{1, 2, 1, 5, true, true}, {2, 2, 2, 100, true, true}});
    lengths.observePacket(bytes.data(), bytes.size() - 50);
    EXPECT_EQ(lengths.length(2, 1), complete(5));
    EXPECT_EQ(lengths.length(2, 2), unseen);
}

TEST_F(MessageLengths, JoinerRebuildsPartlyDeliveredMessagesInOrder) {
    observe({{1, 2, 0, 20, true, true, false, 50}});  // the channel's opening handshake
    // A 69636-byte message in 1192-byte chunks, ten chunks a packet.
    // The first 65560 bytes are handed on before the rest has arrived.
    std::vector<Chunk> chunks;
    std::uint32_t tsn = 2;
    MessageJoiner joiner(2, true);
    for (std::size_t sent = 0; sent < 69636; sent += 1192, ++tsn) {
        auto size = std::min<std::size_t>(1192, 69636 - sent);
        chunks.push_back({tsn, 2, 1, size, sent == 0, sent + size == 69636});
        if (chunks.size() == 5) observe(std::exchange(chunks, {}));
        if (sent + size == 65560) {
            EXPECT_FALSE(joiner.add(lengths, std::string(65560, 'a')).has_value());
        }
    }
    chunks.push_back({tsn, 2, 2, 5, true, true, false, 51});
    observe(chunks);

    auto whole = joiner.add(lengths, std::string(4076, 'b'));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 69636u);
    EXPECT_EQ(whole->substr(65558, 4), "aabb");
    EXPECT_EQ(joiner.add(lengths, "burst"), "burst");
    EXPECT_EQ(lengths.length(2, 0), unseen) << "handshake entry released";
}

TEST_F(MessageLengths, JoinerPassesUnorderedAndUnknownMessagesThrough) {
    MessageJoiner unordered(4, false);
    EXPECT_EQ(unordered.add(lengths, std::string(70000, 'c')).value_or("").size(), 70000u);
    MessageJoiner ordered(6, true);
    EXPECT_EQ(ordered.add(lengths, "x"), "x");
}

}  // namespace
}  // namespace korvalinth::webrtc
