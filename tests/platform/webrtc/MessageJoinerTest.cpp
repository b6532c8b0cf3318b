/*
 * Checks how received data is put back together from two views of one stream: the packets on the
 * wire, which give each message's length, and the pieces webrtcbin hands on. Most tests feed
 * packets to `SctpMessageLengths` first and then pieces to `MessageJoiner`, which asks the former
 * how long the current message is. When the two views cannot be matched, the joiner releases what
 * it holds and lets later pieces pass through unjoined, so no later message is held up. Time is a
 * plain variable, so expiry and stalls are tested without waiting. `ReceivedTexts` is tested
 * apart: it restores texts that were cut at a NUL character.
 */
#include "platform/webrtc/MessageJoiner.h"
#include "platform/webrtc/ReceivedTexts.h"

#include "SctpPackets.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalinth::webrtc {
namespace {

using namespace testing;

constexpr std::uint16_t kStream = 2;
// The joiner's size limit in these tests: 262144 bytes are still handed on, one more is dropped.
constexpr std::size_t kMaxBytes = 262144;
constexpr std::uint32_t kText = 51, kBinary = 53, kChannelProtocol = 50, kEmptyText = 56;

ReceivedMessage text(std::string bytes) { return {std::move(bytes), false}; }
// All bytes are the same, so pieces of 65560 and 4076 bytes joined equal `binary(69636)`.
ReceivedMessage binary(std::size_t size) { return {std::string(size, 'b'), true}; }
// The ordinary message that follows the trouble in many cases; its arrival shows that the channel
// still works.
const ReceivedMessage mouseMove = text(R"({"v":2,"type":"mouseMove","x":0.5,"y":0.5})");

// One channel's stream as the host sees it: what the wire carries, and the
// pieces webrtcbin hands on, with everything the joiner hands out.
struct Stream {
    std::chrono::steady_clock::time_point now{};
    // The clock reads `now` through `this`, so a Stream must stay where it was built; a copy's
    // clock would still read the original.
    SctpMessageLengths lengths{[this] { return now; }};
    // The flag marks the channel as ordered; the test of unordered messages passes false.
    MessageJoiner joiner{kStream, true, kMaxBytes};
    std::vector<ReceivedMessage> out;
    // The number of the next chunk. `message()` counts it on, so successive messages follow each
    // other without a gap.
    std::uint32_t tsn = 100;

    // The whole message is seen in one go, so its length is known before any piece is handed on.
    void wire(std::uint16_t sequence, std::size_t bytes, std::uint32_t ppid) {
        observe(message(tsn, kStream, sequence, bytes, ppid));
    }
    // An empty list is useful too: it makes a packet without chunks, which gives the lengths a
    // chance to drop expired records.
    void observe(const std::vector<Chunk>& chunks) {
        auto bytes = packet(chunks);
        lengths.observePacket(bytes.data(), bytes.size());
    }
    void hand(ReceivedMessage piece) {
        // One piece can give no message, one, or several when held pieces are released with it.
        for (auto& message : joiner.add(lengths, std::move(piece))) out.push_back(std::move(message));
    }
    // Time passes, and the channel asks for what is stalled.
    void wait(std::chrono::seconds time) {
        // The clock moves first, so the stall check sees the new time. No packet is observed here,
        // so the wire's records do not expire through this call alone.
        now += time;
        for (auto& message : joiner.releaseStalled(lengths)) out.push_back(std::move(message));
    }
    // A message that webrtcbin hands on in pieces of `piece` bytes.
    void handInPieces(std::size_t bytes, std::size_t piece) {
        // The last piece is the remainder: 267144 bytes in pieces of 65536 make four full ones and
        // one of 5000.
        for (std::size_t sent = 0; sent < bytes; sent += piece) hand(binary(std::min(piece, bytes - sent)));
    }
};

struct Case {
    const char* name;
    std::function<void(Stream&)> run;
    std::vector<ReceivedMessage> expected;
    // Whether the joiner has given up matching pieces to wire messages by the end of the case.
    bool passesThrough;
};

TEST(MessageJoiner, EveryLaterMessageIsHandedOnWhateverThePeerSends) {
    const std::vector<Case> cases{
        {"a text with NUL characters, handed on whole",
         [](Stream& s) {
             s.wire(1, 3, kText), s.wire(2, 512, kBinary), s.wire(3, mouseMove.bytes.size(), kText);
             s.hand(text(std::string("\0\1\2", 3))), s.hand(binary(512)), s.hand(mouseMove);
         },
         {text(std::string("\0\1\2", 3)), binary(512), mouseMove}, false},
        {"a text with NUL characters, handed on cut at the first",
         [](Stream& s) {
             s.wire(1, 3, kText), s.wire(2, 512, kBinary), s.wire(3, mouseMove.bytes.size(), kText);
             // The wire announced 3 bytes but the piece has none, so it looks unfinished until the
             // binary piece shows otherwise. The second `mouseMove` has no wire record and still
             // comes out, as pieces now pass through.
             s.hand(text("")), s.hand(binary(512)), s.hand(mouseMove), s.hand(mouseMove);
         },
         {text(""), binary(512), mouseMove, mouseMove}, true},
        {"a message larger than the limit, known before its pieces come",
         [](Stream& s) {
             s.wire(1, kMaxBytes + 5000, kBinary), s.wire(2, mouseMove.bytes.size(), kText);
             // Every piece of the oversized message is swallowed, the last included, so the joiner
             // stays in step and `mouseMove` comes out whole.
             s.handInPieces(kMaxBytes + 5000, 65536), s.hand(mouseMove);
         },
         {mouseMove}, false},
        {"a message larger than the limit, found while its pieces come",
         [](Stream& s) {
             auto chunks = message(s.tsn, kStream, 1, kMaxBytes + 5000, kBinary);
             // 267144 bytes make 225 chunks of up to 1192 bytes, so `half` is 112 and 133504 bytes
             // are known at first, still under the limit.
             const std::size_t half = chunks.size() / 2;
             s.observe({chunks.begin(), chunks.begin() + std::ptrdiff_t(half)});
             // Hands on 132312 bytes, one chunk less than the wire has shown, so the joiner is
             // holding pieces when the rest reveals the size. Those held pieces must be discarded
             // as well.
             s.handInPieces(half * 1192 - 1192, 65536);
             s.observe({chunks.begin() + std::ptrdiff_t(half), chunks.end()});
             s.handInPieces(kMaxBytes + 5000 - (half * 1192 - 1192), 65536);
             s.wire(2, mouseMove.bytes.size(), kText), s.hand(mouseMove);
         },
         {mouseMove}, false},
        {"a first piece whose message the peer abandons",
         [](Stream& s) {
             auto chunks = message(s.tsn, kStream, 1, 100000, kBinary);
             chunks.resize(60);  // the rest never comes
             s.observe(chunks), s.hand(binary(65536));
             // Tells the receiver to stop waiting for sequence 1. The held 65536 bytes can then
             // never be completed and come out as they are.
             auto skip = forwardTsn(s.tsn, {{kStream, 1}});
             s.lengths.observePacket(skip.data(), skip.size());
             s.wire(2, mouseMove.bytes.size(), kText), s.hand(mouseMove);
         },
         {binary(65536), mouseMove}, true},
        {"a first piece whose message goes quiet for good",
         [](Stream& s) {
             auto chunks = message(s.tsn, kStream, 1, 100000, kBinary);
             chunks.resize(60);
             s.observe(chunks), s.hand(binary(65536));
             // Moves the clock directly, not through `wait()`, so no stall check runs. The next
             // packet expires the record, and the next piece then frees the held one.
             s.now += SctpMessageLengths::lifetime + std::chrono::seconds(2);
             s.wire(2, mouseMove.bytes.size(), kText), s.hand(mouseMove);
         },
         {binary(65536), mouseMove}, true},
        {"a text with NUL characters, cut at the first, and nothing after",
         [](Stream& s) {
             s.wire(1, 3, kText), s.hand(text(""));
             s.wait(std::chrono::seconds(1));
             // A throw ends the whole test, whereas an ASSERT would only return from this lambda.
             if (!s.out.empty()) throw std::runtime_error("released before its time");
             s.wait(MessageJoiner::stallLimit);
         },
         {text("")}, true},
        {"a message whose rest the wire carried but which never comes",
         [](Stream& s) {
             s.wire(1, 100000, kBinary), s.hand(binary(65536));
             // The wire's record is complete but 34464 bytes are never handed on, so the stall
             // limit alone releases the piece.
             s.wait(MessageJoiner::stallLimit + std::chrono::seconds(1));
             s.wire(2, mouseMove.bytes.size(), kText), s.hand(mouseMove);
         },
         {binary(65536), mouseMove}, true},
        {"a message still arriving is waited for until the wire forgets it",
         [](Stream& s) {
             auto chunks = message(s.tsn, kStream, 1, 100000, kBinary);
             chunks.resize(60);
             s.observe(chunks), s.hand(binary(65536));
             // The stall limit does not apply yet: only 60 of 84 chunks were seen, so the rest may
             // still be on its way.
             s.wait(MessageJoiner::stallLimit + std::chrono::seconds(1));
             if (!s.out.empty()) throw std::runtime_error("a message still arriving was released");
             s.wait(SctpMessageLengths::lifetime);
             s.observe({});  // the next packet lets the wire's record expire
             s.wait(std::chrono::seconds(1));
         },
         {binary(65536)}, true},
        {"a piece longer than the wire's message",
         [](Stream& s) {
             s.wire(1, 10, kBinary), s.wire(2, mouseMove.bytes.size(), kText);
             s.hand(binary(20)), s.hand(mouseMove);
         },
         {binary(20), mouseMove}, true},
        {"a piece the wire never carried",
         [](Stream& s) { s.hand(mouseMove), s.hand(binary(512)); },
         {mouseMove, binary(512)}, true},
        {"a message on the wire that never comes",
         [](Stream& s) {
             // The first piece is a text while the oldest wire message is binary, so the two
             // cannot belong together.
             s.wire(1, 100, kBinary), s.wire(2, mouseMove.bytes.size(), kText), s.wire(3, 512, kBinary);
             s.hand(mouseMove), s.hand(binary(512));
         },
         {mouseMove, binary(512)}, true},
        {"a text piece after a binary one of an unfinished message",
         [](Stream& s) {
             s.wire(1, 100000, kBinary), s.wire(2, mouseMove.bytes.size(), kText);
             // A text cannot continue a binary message, so the held 65536 bytes are released ahead
             // of it, in order.
             s.hand(binary(65536)), s.hand(mouseMove);
         },
         {binary(65536), mouseMove}, true},
        {"channel-protocol and empty messages between others",
         [](Stream& s) {
             // The channel-protocol message yields no piece and must be skipped. The empty text
             // takes one byte on the wire yet has to match a piece of none.
             s.wire(1, 20, kChannelProtocol), s.wire(2, 1, kEmptyText), s.wire(3, 69636, kBinary);
             s.hand(text("")), s.hand(binary(65560)), s.hand(binary(4076));
         },
         {text(""), binary(69636)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream;
        c.run(stream);
        EXPECT_EQ(stream.out, c.expected);
        EXPECT_EQ(stream.joiner.passesThrough(), c.passesThrough);
        // Checked only while the joiner is in step; after it gives up, records may stay until they
        // expire.
        if (!c.passesThrough) EXPECT_EQ(stream.lengths.trackedMessages(), 0u) << "what was handed on is forgotten";
        stream.now += SctpMessageLengths::lifetime + std::chrono::seconds(2);
        stream.observe({});
        EXPECT_EQ(stream.lengths.trackedMessages(), 0u) << "the rest expires";
    }
}

TEST(MessageJoiner, RebuildsPartlyDeliveredMessagesInOrder) {
    Stream s;
    s.wire(0, 20, kChannelProtocol);  // the channel's opening handshake
    // A 69636-byte message in 1192-byte chunks, five chunks a packet. The
    // first 65560 bytes are handed on before the rest has arrived.
    auto chunks = message(s.tsn, kStream, 1, 69636, kBinary);
    for (std::size_t at = 0; at < chunks.size(); at += 5) {
        s.observe({chunks.begin() + std::ptrdiff_t(at), chunks.begin() + std::ptrdiff_t(std::min(at + 5, chunks.size()))});
        // 55 chunks of 1192 bytes are exactly 65560, so the piece is handed on after the eleventh
        // packet. The last condition keeps the twelfth, final packet from triggering it.
        if ((at + 5) * 1192 >= 65560 && s.out.empty() && at + 5 < chunks.size()) {
            s.hand({std::string(65560, 'a'), true});
            EXPECT_TRUE(s.out.empty());
        }
    }
    // The next message is already on the wire before the first one's rest is handed on; the joiner
    // must not mix the two.
    s.wire(2, 5, kBinary);
    s.hand({std::string(4076, 'b'), true});
    ASSERT_EQ(s.out.size(), 1u);
    EXPECT_EQ(s.out[0].bytes.size(), 69636u);
    // The join lies at 65560, so two bytes from either side of it show the right order with
    // nothing lost.
    EXPECT_EQ(s.out[0].bytes.substr(65558, 4), "aabb");
    s.hand({"burst", true});
    EXPECT_EQ(s.out.back(), (ReceivedMessage{"burst", true}));
    EXPECT_EQ(s.lengths.trackedMessages(), 0u) << "handshake entry released";
    EXPECT_FALSE(s.joiner.passesThrough());
}

TEST(MessageJoiner, PassesUnorderedMessagesThroughUpToTheLimit) {
    SctpMessageLengths lengths;
    MessageJoiner unordered(4, false, kMaxBytes);
    // No packet was observed, so an unordered piece is handed on without any known length.
    EXPECT_EQ(unordered.add(lengths, binary(70000)), std::vector{binary(70000)});
    EXPECT_TRUE(unordered.add(lengths, binary(kMaxBytes + 1)).empty());
}

TEST(ReceivedTexts, GivesBackTheTextAsItWasSent) {
    ReceivedTexts texts;
    const std::string withNul("\0\1\2", 3), cut("ab\0cd", 5);
    texts.record(2, withNul);
    texts.record(4, "other stream");
    texts.record(2, "plain");
    texts.record(2, "never handed on\0x");
    texts.record(2, cut);
    // The text starts with a NUL, so what is left of it after the cut is empty, and that is enough
    // to find it.
    EXPECT_EQ(texts.take(2, ""), withNul);
    EXPECT_EQ(texts.take(2, "plain"), "plain");
    EXPECT_EQ(texts.take(2, "ab"), cut) << "a text webrtcbin dropped is passed over";
    // Without a matching record the text comes back as it was given.
    EXPECT_EQ(texts.take(2, "not recorded"), "not recorded");
    EXPECT_EQ(texts.take(4, "other stream"), "other stream");
}

TEST(ReceivedTexts, KeepsABoundedNumberOfTexts) {
    ReceivedTexts texts;
    texts.record(2, std::string("first\0", 6));
    // The limit is shared by all streams: texts on stream 7 push out the one on stream 2. The take
    // below then gives 5 bytes, not the recorded 6.
    for (std::size_t i = 0; i < ReceivedTexts::maxTexts; ++i) texts.record(7, "never taken");
    EXPECT_EQ(texts.take(2, "first"), "first") << "the oldest made room";
    const std::string half(ReceivedTexts::maxBytes / 2, 'x');
    // The two halves and the 5 extra bytes exceed `maxBytes`, so recording the second text drops
    // this one and its tail cannot be restored.
    texts.record(2, half + std::string("\0tail", 5));
    texts.record(2, std::string(ReceivedTexts::maxBytes / 2, 'y'));
    EXPECT_EQ(texts.take(2, half), half) << "the oldest made room for the bytes";
}

}  // namespace
}  // namespace korvalinth::webrtc
