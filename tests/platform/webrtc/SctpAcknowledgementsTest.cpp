#include "platform/webrtc/SctpAcknowledgements.h"

#include "SctpPackets.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvalinth::webrtc {
namespace {

using namespace testing;

class Acknowledgements : public ::testing::Test {
protected:
    // Hands on a message of `bytes` on `stream` and sends it from chunk `tsn` on.
    void send(std::uint32_t& tsn, std::uint16_t stream, std::size_t bytes, std::uint32_t ppid = 53) {
        if (ppid == 53) acknowledgements.handed(stream, bytes);
        const auto bytesOut = packet(message(tsn, stream, 1, bytes, ppid));
        acknowledgements.observeOutgoing(bytesOut.data(), bytesOut.size());
    }
    void sendAgain(const std::vector<Chunk>& chunks) {
        const auto bytesOut = packet(chunks);
        acknowledgements.observeOutgoing(bytesOut.data(), bytesOut.size());
    }
    void peerAcknowledges(std::uint32_t cumulativeTsn) {
        const auto bytesIn = sack(cumulativeTsn);
        acknowledgements.observeIncoming(bytesIn.data(), bytesIn.size());
    }

    SctpAcknowledgements acknowledgements;
};

TEST_F(Acknowledgements, BytesStayUnacknowledgedUntilTheCumulativeAcknowledgementCoversTheirChunks) {
    std::uint32_t tsn = 100;
    acknowledgements.handed(2, 5000);  // still queued: no chunk on the wire yet
    EXPECT_EQ(acknowledgements.unacknowledged(2), 5000u);
    sendAgain(message(tsn, 2, 1, 5000));  // chunks 100-104
    send(tsn, 4, 300);                    // chunk 105, another stream
    peerAcknowledges(102);
    EXPECT_EQ(acknowledgements.unacknowledged(2), 5000u - 3 * 1192);
    EXPECT_EQ(acknowledgements.unacknowledged(4), 300u);
    uint32_t again = 103;
    sendAgain(message(again, 2, 1, 1192));  // a retransmission of chunk 103 counts once
    peerAcknowledges(101);                  // an older acknowledgement changes nothing
    EXPECT_EQ(acknowledgements.unacknowledged(2), 5000u - 3 * 1192);
    peerAcknowledges(105);
    EXPECT_EQ(acknowledgements.unacknowledged(2), 0u);
    EXPECT_EQ(acknowledgements.unacknowledged(4), 0u);
    EXPECT_EQ(acknowledgements.unacknowledged(9), 0u) << "a stream that sent nothing";
}

TEST_F(Acknowledgements, ChannelProtocolAndEmptyMessagesAreNotUserDataAndNumbersWrapAround) {
    std::uint32_t tsn = 0xFFFFFFFE;
    send(tsn, 2, 20, 50);  // the channel's opening acknowledgement, sent by the stack itself
    send(tsn, 2, 1, 57);   // an empty message travels as one byte
    send(tsn, 2, 3000);    // chunks 0, 1 and 2 after the wrap
    EXPECT_EQ(acknowledgements.unacknowledged(2), 3000u);
    peerAcknowledges(0);
    EXPECT_EQ(acknowledgements.unacknowledged(2), 3000u - 1192);
    peerAcknowledges(2);
    EXPECT_EQ(acknowledgements.unacknowledged(2), 0u);
}

TEST_F(Acknowledgements, ChunksBeyondTheTrackedLimitCountAsAcknowledged) {
    std::uint32_t tsn = 1;
    const auto chunks = SctpAcknowledgements::maxTrackedChunks;
    for (std::size_t i = 0; i < chunks + 10; ++i) send(tsn, 2, 100);  // the peer never acknowledges
    EXPECT_EQ(acknowledgements.unacknowledged(2), chunks * 100);
}

}  // namespace
}  // namespace korvalinth::webrtc
