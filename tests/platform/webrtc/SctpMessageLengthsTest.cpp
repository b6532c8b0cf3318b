/*
 * Checks how message lengths are worked out from the chunks of observed packets. Each test builds
 * packets, feeds them in and asks for the length by stream and sequence, which is unseen, partial,
 * complete, control or untracked. Chunks may come out of order, twice or with gaps, and messages
 * that cannot be followed become untracked. The last test covers the limit on records and their
 * expiry, driven by a clock the fixture controls.
 */
#include "platform/webrtc/SctpMessageLengths.h"

#include "SctpPackets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalinth::webrtc {
namespace {

using namespace testing;
using Length = SctpMessageLengths::Length;
// A default Length stands for a message with no record: never seen, forgotten, or not tracked at
// all.
const Length unseen{};
Length partial(std::size_t bytes) { return {Length::Status::partial, bytes}; }
Length complete(std::size_t bytes) { return {Length::Status::complete, bytes}; }
const Length untracked{Length::Status::untracked, 0};

class MessageLengths : public ::testing::Test {
protected:
    void observe(const std::vector<Chunk>& chunks) { observeBytes(packet(chunks)); }
    void observeBytes(const std::vector<std::uint8_t>& bytes) { lengths.observePacket(bytes.data(), bytes.size()); }

    std::chrono::steady_clock::time_point now{};
    // Reads the fixture's `now`, so a test moves time by assigning to it.
    SctpMessageLengths lengths{[this] { return now; }};
};

TEST_F(MessageLengths, AMessageIsKnownOnceEveryChunkArrived) {
    // A chunk lists its number, stream, sequence and size, then whether it is the first and the
    // last of its message.
    observe({{10, 2, 1, 1192, true, false}, {12, 2, 1, 1000, false, true}});
    EXPECT_EQ(lengths.length(2, 1), partial(2192)) << "chunk 11 is missing";
    // The same chunk twice in one packet counts once: 1192 + 1193 + 1000 = 3385.
    observe({{11, 2, 1, 1193, false, false}, {11, 2, 1, 1193, false, false}});  // and a retransmission
    EXPECT_EQ(lengths.length(2, 1), complete(1192 + 1193 + 1000));
    lengths.forget(2, 1);
    EXPECT_EQ(lengths.length(2, 1), unseen);
}

TEST_F(MessageLengths, StreamsAndSequencesAreApartUnorderedEmptyAndControlAreSpecial) {
    observe({{1, 2, 1, 5, true, true}, {2, 4, 1, 7, true, true}, {3, 2, 2, 9, true, true},
             {4, 6, 0, 3, true, true, true}, {5, 8, 1, 1, true, true, false, 57}, {6, 8, 2, 20, true, true, false, 50}});
    EXPECT_EQ(lengths.length(2, 1), complete(5));
    EXPECT_EQ(lengths.length(4, 1), complete(7));
    EXPECT_EQ(lengths.length(2, 2), complete(9));
    EXPECT_EQ(lengths.length(6, 0), unseen) << "unordered messages are not tracked";
    EXPECT_EQ(lengths.length(8, 1), complete(0)) << "an empty message travels as one byte";
    EXPECT_EQ(lengths.length(8, 2), (Length{Length::Status::control, 20})) << "the channel protocol's own";
}

TEST_F(MessageLengths, ATruncatedPacketIsReadOnlyAsFarAsItIsWhole) {
    auto bytes = packet({{1, 2, 1, 5, true, true}, {2, 2, 2, 100, true, true}});
    // Cuts into the second chunk's 100 bytes, so only the first chunk is whole.
    lengths.observePacket(bytes.data(), bytes.size() - 50);
    EXPECT_EQ(lengths.length(2, 1), complete(5));
    EXPECT_EQ(lengths.length(2, 2), unseen);
}

TEST_F(MessageLengths, ChunksThatCannotBeFollowedMakeAMessageUntracked) {
    // Abandoned by the peer.
    observe({{1, 2, 1, 1192, true, false}});
    observeBytes(forwardTsn(5, {{2, 1}}));
    EXPECT_EQ(lengths.length(2, 1), untracked);
    // A chunk past the message's last one, and a second first chunk.
    observe({{10, 2, 2, 10, true, true}, {11, 2, 2, 10, false, false}});
    // Chunk 10 was first and last at once, so chunk 11 cannot belong to the same message.
    EXPECT_EQ(lengths.length(2, 2), untracked);
    observe({{20, 2, 3, 10, true, false}, {19, 2, 3, 10, true, false}});
    EXPECT_EQ(lengths.length(2, 3), untracked);
    // Every other chunk number: gaps without end.
    std::vector<Chunk> scattered;
    // The numbers 100, 102, 104 and so on never touch, so each chunk is a run of its own. The `<=`
    // makes one run more than is allowed.
    for (std::uint32_t i = 0; i <= SctpMessageLengths::maxTsnRuns; ++i) scattered.push_back({100 + 2 * i, 2, 4, 4, i == 0, false});
    observe(scattered);
    EXPECT_EQ(lengths.length(2, 4), untracked);
}

TEST_F(MessageLengths, TheTableStaysBoundedAndForgetsWhatWentQuiet) {
    std::uint32_t tsn = 1;
    // Messages on streams no channel reads, never forgotten by a reader.
    for (std::uint16_t sequence = 0; sequence < SctpMessageLengths::maxMessages + 500; ++sequence)
        observe(message(tsn, 9, sequence, 3));
    // The 500 surplus messages pushed out the oldest, sequences 0 to 499.
    EXPECT_EQ(lengths.trackedMessages(), SctpMessageLengths::maxMessages);
    EXPECT_EQ(lengths.length(9, 0), unseen) << "the oldest made room";
    EXPECT_EQ(lengths.length(9, SctpMessageLengths::maxMessages + 499), complete(3));

    now += SctpMessageLengths::lifetime + std::chrono::seconds(2);
    // Expiry happens while a packet is observed, so this one both clears the old records and adds
    // the single one left.
    observe(message(tsn, 2, 1, 8));
    EXPECT_EQ(lengths.trackedMessages(), 1u);
    EXPECT_EQ(lengths.length(2, 1), complete(8));
}

}  // namespace
}  // namespace korvalinth::webrtc
