// The host's data channels on webrtcbin against a webrtcbin controller over
// the test namespace: what a send on an open channel and on a closed one
// gives, and what the host makes of messages above the size it advertises.

#include "platform/webrtc/GstPeerConnection.h"

#include "support/RunOnMain.h"
#include "support/WebRtcBinOfferer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string_view>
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
    // Nothing is buffered here: a candidate goes to the controller in the same call that reports
    // it.
    void localCandidate(const IceCandidate& candidate) override { controller_.addCandidate(candidate); }
    void dataChannelOpened(std::shared_ptr<DataChannel> channel) override {
        std::lock_guard lock(mutex_);
        // Later channels are ignored, so the channel a test works with stays the same once it is
        // set.
        if (!channel_) channel_ = std::move(channel);
    }

    // Gives the caller its own reference, taken under the lock. It is null until a channel has
    // opened, so code that polls must test for null before using it.
    std::shared_ptr<DataChannel> channel() {
        std::lock_guard lock(mutex_);
        return channel_;
    }

private:
    // Held by reference: the controller must still exist whenever the host reports a candidate.
    WebRtcBinOfferer& controller_;
    std::mutex mutex_;
    std::shared_ptr<DataChannel> channel_;
};

// Message callbacks fill this while the test polls `count()`, hence the mutex around the vector.
// The bool of a pair is true for a binary message.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> messages;
    std::size_t count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

// A host and a webrtcbin controller on channel `label`, connected.
struct Connected {
    Connected(runtime::Runtime& runtime, const char* label, std::function<void(std::string, bool)> onMessage,
              std::optional<int> controllerMessageSize = std::nullopt)
        : backend(runtime.pool()), host(backend.create({})),
          controller(label, testing::offererEvents(host, asio::make_strand(runtime.pool()), std::move(onMessage))),
          observer(std::make_shared<HostObserver>(controller)) {
        if (!host) throw std::runtime_error("no host peer connection");
        // Comes before negotiation, so the raised size is already in place when the channel opens
        // and the first message goes out.
        if (controllerMessageSize) controller.ignoreHostMessageSize(*controllerMessageSize);
        host->setObserver(observer);
        testing::runOnMain(runtime, [&]() -> awaitable<void> { co_await testing::negotiate(*host, controller); });
        // Waits for both ends, since one side can be open before the other. The observer's channel
        // is tested for null first because the poll may run before `dataChannelOpened`.
        if (!controller.waitOpen(15s) ||
            !testing::pumpUntil([&] { return observer->channel() && observer->channel()->state() == DataChannelState::open; }, 15s))
            throw std::runtime_error("the channel did not open");
    }
    // Closes the host while all members still exist. They go in reverse order, the controller
    // before the host, and the observer given to the host refers to that controller.
    ~Connected() { host->close(); }

    // The declaration order is the construction order and must stay: the backend creates the host,
    // the controller's events are made from the host, and the observer takes the controller.
    GstBackend backend;
    std::shared_ptr<PeerConnection> host;
    WebRtcBinOfferer controller;
    std::shared_ptr<HostObserver> observer;
};

TEST(DataChannelSendTest, AnOpenChannelTakesMessagesAndAClosedOneRefusesThem) {
    enum class Closing { byTheController, byTheHost };
    // Each way of closing gets a fresh runtime and connection, so the second round owes nothing to
    // the first.
    for (auto closing : {Closing::byTheController, Closing::byTheHost}) {
        SCOPED_TRACE(closing == Closing::byTheController ? "the controller closes the channel"
                                                         : "the host closes its connection");
        runtime::Runtime runtime;
        // Declared before the connection, whose callback writes into it, so it is destroyed after
        // the connection.
        Received received;
        Connected connected(runtime, "file", [&](std::string bytes, bool isBinary) {
            std::lock_guard lock(received.mutex);
            received.messages.emplace_back(std::move(bytes), isBinary);
        });
        auto& host = connected.host;
        auto channel = connected.observer->channel();

        // Larger than one SCTP delivery: it arrives whole all the same.
        const std::string large(200000, 'L');
        EXPECT_TRUE(channel->send("open", false));
        EXPECT_TRUE(channel->send(large, true));
        // An assertion that ends the test, because the lines below index two elements. Nothing
        // else is sent before the close, so the vector has stopped growing when it is read without
        // the lock.
        ASSERT_TRUE(testing::pumpUntil([&] { return received.count() == 2; }, 15s));
        EXPECT_EQ(received.messages[0], (std::pair<std::string, bool>{"open", false}));
        EXPECT_EQ(received.messages[1], (std::pair<std::string, bool>{large, true}));

        // The controller's close has to travel to the host, so the test waits for the state to
        // change. The host's own close is followed by the sends at once: refusal must not need a
        // wait.
        if (closing == Closing::byTheController) {
            connected.controller.closeChannel();
            EXPECT_TRUE(testing::pumpUntil([&] { return channel->state() == DataChannelState::closed; }, 15s));
        } else {
            host->close();
        }
        // `channel` is the test's own reference, so it can still be called after the connection
        // has closed. A short text and a large binary message must both be refused.
        EXPECT_FALSE(channel->send("closed", false));
        EXPECT_FALSE(channel->send(large, true));
    }
}

// Compares only the end of the line, so the text in front of the colon may vary. The number in it
// is the limit, not the size of the dropped message.
bool isDropLine(const std::string& line) {
    return line.ends_with(": a message of more than " + std::to_string(kMaxMessageSize) + " bytes dropped");
}

TEST(DataChannelReceiveTest, AMessageAboveTheAdvertisedSizeIsDroppedAndTheNextOnesArrive) {
    std::mutex logMutex;
    std::vector<std::string> warnings;
    setLogSink([&](LogLevel level, const std::string& line) {
        std::lock_guard lock(logMutex);
        // Keeps warnings only; lines of other levels cannot affect the count at the end.
        if (level == LogLevel::warning) warnings.push_back(line);
    });
    {
        runtime::Runtime runtime;
        Received received;  // outlives the connection that fills it
        // The controller is told a limit four times the host's, otherwise it could refuse the
        // oversized send itself and the host's check would never run.
        Connected connected(runtime, "control", {}, 4 * kMaxMessageSize);
        // Set before the first send below, so no message can arrive while the handler is missing.
        connected.observer->channel()->setEvents({.message = [&](DataChannel&, const std::string& bytes, bool isBinary) {
            std::lock_guard lock(received.mutex);
            received.messages.emplace_back(bytes, isBinary);
        }});
        auto sink = connected.controller.sink();
        const auto dropped = [&] {
            std::lock_guard lock(logMutex);
            return std::any_of(warnings.begin(), warnings.end(), isDropLine);
        };
        ASSERT_TRUE(sink.send(std::string(kMaxMessageSize + 40000, 'O'), true)) << "the controller kept to the host's limit";
        ASSERT_TRUE(testing::pumpUntil(dropped, 15s));
        // `largest` is exactly at the limit and must get through: only sizes above it are dropped.
        const std::string large(200000, 'L'), largest(kMaxMessageSize, 'M');
        ASSERT_TRUE(sink.send(large, true));
        ASSERT_TRUE(sink.send(largest, true));
        ASSERT_TRUE(sink.send("after", false));
        std::string binary, text;
        ASSERT_TRUE(testing::pumpUntil(
            [&] {
                std::lock_guard lock(received.mutex);
                // Each poll rebuilds both strings from the whole list, because a message may have
                // come in several pieces. Joining by kind makes the result independent of where
                // the cuts fell.
                binary.clear(), text.clear();
                for (const auto& [bytes, isBinary] : received.messages) (isBinary ? binary : text) += bytes;
                // With `>=`, surplus bytes end the wait too and then fail the comparison below,
                // instead of running into the timeout.
                return binary.size() >= large.size() + largest.size() && !text.empty();
            },
            15s));
        // Under load webrtcbin may hand the text on between the pieces of the
        // message before it: then that message comes in pieces, but no byte
        // is lost, merged into another message or out of order.
        EXPECT_TRUE(binary == large + largest) << binary.size() << " bytes, 'O' at " << binary.find('O');
        EXPECT_EQ(text, "after");
    }
    // The sink refers to `logMutex` and `warnings`, so it is replaced before these locals go.
    setLogSink({});
    std::lock_guard lock(logMutex);
    // One oversized message gives one line, and the message exactly at the limit adds none.
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(), isDropLine), 1) << ::testing::PrintToString(warnings);
}

}  // namespace
}  // namespace korvalinth::webrtc
