/*
 * Drives a PeerSession against a fake peer connection and a fake display capturer, and checks what
 * its callbacks report. Tests play the WebRTC side through the observer found on the fake
 * connection, or by changing a fake channel's state, then compare what the callbacks stored in the
 * fixture. Channel callbacks are plain functions whose effects are read straight after the
 * triggering call. Candidate and ICE state callbacks are coroutines, so their test waits for them
 * to arrive. The session's own coroutines go through run, which hands back their result.
 */
#include "session/PeerSession.h"

#include "platform/capture/FakeDisplayCapturer.h"
#include "platform/webrtc/FakePeerConnection.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

#include <mutex>

namespace korvalinth {
namespace {

using webrtc::DataChannelState;
using webrtc::FakeDataChannel;

class PeerSessionTest : public ::testing::Test {
protected:
    PeerSessionTest() {
        callbacks_.onChannelOpened = [this](const std::string& label, webrtc::DataChannelSink sink) {
            std::lock_guard lock(mutex_);
            opened_.push_back(label);
            sinks_.push_back(sink);
        };
        callbacks_.onChannelData = [this](const std::string& label, const std::string& bytes, bool isBinary) {
            std::lock_guard lock(mutex_);
            data_.push_back({label, bytes, isBinary});
        };
        // The candidate is taken by value, so the coroutine frame owns it whenever the task runs.
        // The captured this lives in the closure and not in the frame, so the closure must outlive
        // the task. Nothing suspends while the lock is held.
        callbacks_.onLocalCandidate = [this](webrtc::IceCandidate candidate) -> awaitable<void> {
            std::lock_guard lock(mutex_);
            candidates_.push_back(candidate);
            co_return;
        };
        callbacks_.onIceState = [this](webrtc::IceConnectionState state) -> awaitable<void> {
            std::lock_guard lock(mutex_);
            iceStates_.push_back(state);
            co_return;
        };
    }

    // The capture feeds the video source of the same fake connection the session gets. The fixture
    // keeps its own reference to that connection, so a test can still read closeCount after the
    // session has been released.
    std::shared_ptr<PeerSession> makeSession() {
        auto capture = std::make_unique<ScreenCapture>(
            connection_->videoSource(),
            std::make_shared<capture::FakeDisplayCapturer>(capture::DisplayArea{0, 0, 1920, 1080}));
        return PeerSession::make(connection_, std::move(capture), callbacks_, runtime_.pool());
    }

    // The connection refers to its observer weakly, so this is null before a session is made. Call
    // it while the test holds a session; the returned pointer keeps the observer alive for the
    // length of the call.
    std::shared_ptr<webrtc::PeerConnectionObserver> observer() { return connection_->observer.lock(); }

    // Returns once the coroutine made by f has finished, so lambdas may capture test locals by
    // reference. Its result or exception comes out here, which the createAnswer test relies on.
    template <class F>
    auto run(F f) {
        return testing::runOnMain(runtime_, std::move(f));
    }

    // The defaulted equality lets a test compare whole vectors, which checks order, count and the
    // binary flag in one go.
    struct Data {
        std::string label, bytes;
        bool isBinary;
        bool operator==(const Data&) const = default;
    };

    // Declared first and so destroyed last, after the connection and the vectors that callbacks
    // write to.
    runtime::Runtime runtime_;
    std::shared_ptr<webrtc::FakePeerConnection> connection_ = std::make_shared<webrtc::FakePeerConnection>();
    PeerSession::Callbacks callbacks_;
    // Guards the vectors below. The session is given the runtime's pool, so a callback need not
    // run on the test's thread.
    std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<webrtc::DataChannelSink> sinks_;
    std::vector<Data> data_;
    std::vector<webrtc::IceCandidate> candidates_;
    std::vector<webrtc::IceConnectionState> iceStates_;
};

TEST_F(PeerSessionTest, EachChannelIsReportedOnceWhenOpen) {
    auto session = makeSession();
    auto early = std::make_shared<FakeDataChannel>("control", DataChannelState::open);
    auto late = std::make_shared<FakeDataChannel>("file", DataChannelState::connecting);
    // This channel is already open when handed over, so it is reported at once. The other is still
    // connecting and must wait for its state change.
    observer()->dataChannelOpened(early);
    observer()->dataChannelOpened(late);
    EXPECT_EQ(opened_, std::vector<std::string>{"control"});
    late->changeState(DataChannelState::open);
    // Repeated open states, on either channel, must not report it a second time.
    late->changeState(DataChannelState::open);
    early->changeState(DataChannelState::open);
    EXPECT_EQ(opened_, (std::vector<std::string>{"control", "file"}));
}

TEST_F(PeerSessionTest, MessagesOfTheSessionChannelsPassOthersAreDropped) {
    auto session = makeSession();
    std::vector<std::shared_ptr<FakeDataChannel>> channels;
    for (const char* label : {"control", "cursor", "file", "chat"}) {
        channels.push_back(std::make_shared<FakeDataChannel>(label, DataChannelState::open));
        observer()->dataChannelOpened(channels.back());
        channels.back()->receive(std::string("to ") + label, false);
        // The explicit length of 2 keeps the leading zero byte; built from the pointer alone, the
        // string would end there and be empty. It shows that binary data passes unshortened.
        channels.back()->receive(std::string("\0\1", 2), true);
    }
    // Eight messages went in and six come out: both sent on "chat" are missing, although that
    // channel itself is reported as opened.
    EXPECT_EQ(data_, (std::vector<Data>{{"control", "to control", false}, {"control", std::string("\0\1", 2), true},
                                        {"cursor", "to cursor", false}, {"cursor", std::string("\0\1", 2), true},
                                        {"file", "to file", false}, {"file", std::string("\0\1", 2), true}}));
    EXPECT_EQ(opened_.size(), 4u) << "every open channel is reported, whatever its label";
}

TEST_F(PeerSessionTest, SinkSendsOnItsChannelAndRefusesOnceItIsGone) {
    auto session = makeSession();
    auto channel = std::make_shared<FakeDataChannel>("file", DataChannelState::open);
    std::weak_ptr<FakeDataChannel> weak = channel;
    // Gives away the test's own strong reference, so from here the session is what keeps the
    // channel alive. The weak pointer observes that without changing it.
    observer()->dataChannelOpened(std::exchange(channel, nullptr));
    ASSERT_EQ(sinks_.size(), 1u);
    // A copy of the sink, used further down after the session is gone.
    auto sink = sinks_[0];
    weak.lock()->buffered = 4096;
    EXPECT_TRUE(sink.send("frame", true));
    EXPECT_EQ(weak.lock()->sent, (std::vector<std::pair<std::string, bool>>{{"frame", true}}));
    EXPECT_EQ(sink.bufferedAmount(), 4096u);
    // The channel still exists here but no longer accepts data, which is a different refusal from
    // the missing channel tested below.
    weak.lock()->changeState(DataChannelState::closing);
    EXPECT_FALSE(sink.send("refused", false)) << "the channel's refusal reaches the sink's user";

    session.reset();  // the session kept the channel alive until now
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(sink.send("lost", false));
    EXPECT_EQ(sink.bufferedAmount(), 0u);
    EXPECT_EQ(connection_->closeCount, 1) << "releasing a session closes its connection";
}

TEST_F(PeerSessionTest, CandidatesAndStatesReachTheirCallbacksAsTasks) {
    auto session = makeSession();
    observer()->localCandidate({"candidate:1 1 udp 2122260223 10.77.0.1 40000 typ host", std::nullopt, 0});
    observer()->localCandidate({"candidate:2 1 udp 2122260223 10.77.0.2 40001 typ host", "0", 0});
    observer()->iceConnectionStateChanged(webrtc::IceConnectionState::connected);
    // The callbacks run as tasks, so their results are waited for, and the predicate takes the
    // lock because they may be writing meanwhile.
    ASSERT_TRUE(testing::pumpUntil([&] {
        std::lock_guard lock(mutex_);
        return candidates_.size() == 2 && iceStates_.size() == 1;
    }));
    std::lock_guard lock(mutex_);
    // The two candidate tasks may finish in either order. Sorting by text puts "candidate:1"
    // first, so the indices below are fixed.
    std::sort(candidates_.begin(), candidates_.end(), [](auto& a, auto& b) { return a.candidate < b.candidate; });
    EXPECT_EQ(candidates_[0].sdpMid, std::nullopt);
    EXPECT_EQ(candidates_[0].sdpMLineIndex, 0);
    EXPECT_EQ(candidates_[1].sdpMid, "0");
    EXPECT_EQ(iceStates_[0], webrtc::IceConnectionState::connected);
}

TEST_F(PeerSessionTest, RemoteCandidateWithoutIndexGoesToTheFirstMLine) {
    auto session = makeSession();
    // Named values: g++ 12 mishandles braced temporaries inside co_await.
    webrtc::IceCandidate withoutIndex{"candidate:1 1 udp 1 10.77.0.1 1 typ host", "0", std::nullopt};
    webrtc::IceCandidate withIndex{"candidate:2 1 udp 1 10.77.0.1 2 typ host", std::nullopt, 1};
    run([&]() -> awaitable<void> {
        co_await session->addIceCandidate(withoutIndex);
        co_await session->addIceCandidate(withIndex);
    });
    ASSERT_EQ(connection_->candidates.size(), 2u);
    // The missing index became 0 while the mid stayed as given. The second candidate has an index
    // of 1 and keeps it.
    EXPECT_EQ(connection_->candidates[0].sdpMLineIndex, 0);
    EXPECT_EQ(connection_->candidates[0].sdpMid, "0");
    EXPECT_EQ(connection_->candidates[1].sdpMLineIndex, 1);
}

TEST_F(PeerSessionTest, AnAnswerWithoutDescriptionFails) {
    auto session = makeSession();
    try {
        // The fake connection has no answer set yet, so this call must throw, and the exception
        // has to travel out through run to be caught here.
        run([&]() -> awaitable<void> { co_await session->createAnswer(webrtc::MediaConstraints()); });
        FAIL() << "no failure";
    } catch (const PeerSession::Failure& failure) {
        EXPECT_EQ(failure.kind(), PeerSession::Failure::Case::createAnswerFailed);
        EXPECT_STREQ(failure.what(), "createAnswerFailed");
    }
    // With an answer in place the same session succeeds, so an earlier failure does not spoil it.
    connection_->answer = webrtc::SessionDescription{webrtc::SessionDescription::Type::answer, "v=0\r\n"};
    auto answer = run([&]() -> awaitable<webrtc::SessionDescription> {
        co_return co_await session->createAnswer(webrtc::MediaConstraints());
    });
    EXPECT_EQ(answer.sdp, "v=0\r\n");
}

TEST_F(PeerSessionTest, CloseStopsARunningCaptureThenClosesTheConnection) {
    auto session = makeSession();
    run([&]() -> awaitable<void> { co_await session->close(); });
    EXPECT_EQ(connection_->closeCount, 1) << "a capture that never started is left alone";
    run([&]() -> awaitable<void> {
        co_await session->screenCapture().start(2560, 1440, 30);
        co_await session->close();
    });
    EXPECT_FALSE(session->screenCapture().isRunning());
    // Each close call reaches the connection, so the second one raises the count from 1 to 2
    // rather than being swallowed.
    EXPECT_EQ(connection_->closeCount, 2);
}

}  // namespace
}  // namespace korvalinth
