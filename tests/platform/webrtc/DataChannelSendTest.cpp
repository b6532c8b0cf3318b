// The host's data channels on webrtcbin against a webrtcbin controller over
// the test namespace: what a send on an open channel and on a closed one gives.

#include "platform/webrtc/GstPeerConnection.h"

#include "support/RunOnMain.h"
#include "support/WebRtcBinOfferer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace korvalinth::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::WebRtcBinOfferer;

// Hands the host's candidates to the controller and keeps its first channel.
class HostObserver final : public PeerConnectionObserver {
public:
    explicit HostObserver(WebRtcBinOfferer& controller) : controller_(controller) {}

    void signalingStateChanged(SignalingState) override {}
    void iceConnectionStateChanged(IceConnectionState) override {}
    void iceGatheringStateChanged(IceGatheringState) override {}
    void localCandidate(const IceCandidate& candidate) override { controller_.addCandidate(candidate); }
    void dataChannelOpened(std::shared_ptr<DataChannel> channel) override {
        std::lock_guard lock(mutex_);
        if (!channel_) channel_ = std::move(channel);
    }

    std::shared_ptr<DataChannel> channel() {
        std::lock_guard lock(mutex_);
        return channel_;
    }

private:
    WebRtcBinOfferer& controller_;
    std::mutex mutex_;
    std::shared_ptr<DataChannel> channel_;
};

struct Received {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> messages;
    std::size_t count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

TEST(DataChannelSendTest, AnOpenChannelTakesMessagesAndAClosedOneRefusesThem) {
    enum class Closing { byTheController, byTheHost };
    for (auto closing : {Closing::byTheController, Closing::byTheHost}) {
        SCOPED_TRACE(closing == Closing::byTheController ? "the controller closes the channel"
                                                         : "the host closes its connection");
        runtime::Runtime runtime;
        GstBackend backend(runtime.pool());
        auto host = backend.create({});
        ASSERT_TRUE(host);
        Received received;
        WebRtcBinOfferer controller(
            "file", testing::offererEvents(host, asio::make_strand(runtime.pool()), [&](std::string bytes, bool isBinary) {
                std::lock_guard lock(received.mutex);
                received.messages.emplace_back(std::move(bytes), isBinary);
            }));
        auto observer = std::make_shared<HostObserver>(controller);
        host->setObserver(observer);
        testing::runOnMain(runtime, [&]() -> awaitable<void> { co_await testing::negotiate(*host, controller); });
        ASSERT_TRUE(controller.waitOpen(15s));
        ASSERT_TRUE(testing::pumpUntil([&] { return observer->channel() && observer->channel()->state() == DataChannelState::open; }, 15s));
        auto channel = observer->channel();

        // Larger than one SCTP delivery: it arrives whole all the same.
        const std::string large(200000, 'L');
        EXPECT_TRUE(channel->send("open", false));
        EXPECT_TRUE(channel->send(large, true));
        ASSERT_TRUE(testing::pumpUntil([&] { return received.count() == 2; }, 15s));
        EXPECT_EQ(received.messages[0], (std::pair<std::string, bool>{"open", false}));
        EXPECT_EQ(received.messages[1], (std::pair<std::string, bool>{large, true}));

        if (closing == Closing::byTheController) {
            controller.closeChannel();
            EXPECT_TRUE(testing::pumpUntil([&] { return channel->state() == DataChannelState::closed; }, 15s));
        } else {
            host->close();
        }
        EXPECT_FALSE(channel->send("closed", false));
        EXPECT_FALSE(channel->send(large, true));
        host->close();
    }
}

}  // namespace
}  // namespace korvalinth::webrtc
