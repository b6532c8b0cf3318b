// Re-entrancy: another call runs while one waits.

#include "RTCCoordinatorTest.h"

namespace korvalinth::session {
namespace {

using namespace coordinatortest;

TEST_F(RTCCoordinatorTest, ByeWhileTheOfferWaitsClosesItsSessionBeforeCapture) {
    auto room = linked();
    // The gate must be held before the offer starts, or the offer could run past the point under
    // test.
    auto remote = gates_.hold("pc1:setRemote");
    auto offer = startMessage({Kind::Sdp{"offer"}}, room);
    ASSERT_TRUE(pumpUntil([&] { return remote->reached(); }));
    message({Kind::Bye{}}, room);
    EXPECT_TRUE(idle());
    // Lets the stale offer resume after the bye has removed its session. It has to notice this by
    // itself and stop before capture and the answer.
    remote->open();
    finish(offer);
    EXPECT_FALSE(events_.has("capture:start 1920x1080@30")) << "a torn-down offer must not start capture";
    EXPECT_FALSE(events_.has("send " + room + " answer"));
    EXPECT_TRUE(events_.has("pc1:close"));
    EXPECT_TRUE(idle());
    EXPECT_FALSE(room_.sessionStartTime());
}

TEST_F(RTCCoordinatorTest, IceFailureWhileTheAnswerIsSentStopsTheCapture) {
    auto room = linked();
    auto answer = gates_.hold("send " + room + " answer");
    auto offer = startMessage({Kind::Sdp{"offer"}}, room);
    ASSERT_TRUE(pumpUntil([&] { return answer->reached(); }));
    // Confirms that capture is already running at this point, so the failure below has something
    // to stop.
    ASSERT_TRUE(events_.has("capture:start 1920x1080@30"));
    observer(0)->iceConnectionStateChanged(IceConnectionState::failed);
    // The state change reaches the coordinator through a task, so the teardown is not finished
    // when the observer call returns.
    ASSERT_TRUE(pumpUntil([&] { return idle(); }));
    EXPECT_TRUE(events_.has("capture:stop"));
    answer->open();
    finish(offer);
    EXPECT_FALSE(events_.has("pc1:setLocal answer1"));
    EXPECT_FALSE(events_.has("send " + room + " screen-info"));
    EXPECT_TRUE(idle()) << "nothing the stale offer did afterwards revived the session";
}

TEST_F(RTCCoordinatorTest, ASecondOfferClosesTheReplacedSessionAndIgnoresItsCallbacks) {
    auto room = linked();
    // The gate names the first connection, so the second offer passes createAnswer freely while
    // the first one waits there.
    auto create = gates_.hold("pc1:createAnswer");
    auto first = startMessage({Kind::Sdp{"first"}}, room);
    ASSERT_TRUE(pumpUntil([&] { return create->reached(); }));
    // Taken before the replacement and held, so that late events can still be delivered once the
    // coordinator has let the old session go.
    auto replaced = observer(0);  // as a WebRTC callback still under way would
    message({Kind::Sdp{"second"}}, room);
    create->open();
    finish(first);
    EXPECT_TRUE(events_.has("pc1:close"));
    // Exactly one stop: the replaced session's capture ended, and the capture of the new session
    // is still running.
    EXPECT_EQ(events_.count("capture:stop"), 1) << "the replaced session's capture stopped";
    EXPECT_FALSE(events_.has("pc1:setLocal answer1")) << "the replaced offer stops answering";
    EXPECT_TRUE(events_.has("pc2:setLocal answer2"));

    // The replaced session's late events change nothing.
    clearSent();
    replaced->iceConnectionStateChanged(IceConnectionState::failed);
    replaced->localCandidate({"candidate:9 1 udp 1 10.77.0.1 7 typ host", "0", 0});
    // Nothing is expected to happen, so there is no condition to wait for. The pause gives a
    // wrongly accepted event time to show its effect.
    run([]() -> awaitable<void> { co_await runtime::sleepFor(50ms); });
    EXPECT_EQ(coordinator_->currentRoomId(), room);
    EXPECT_FALSE(events_.has("pc2:close"));
    EXPECT_TRUE(sentKinds().empty());
}

TEST_F(RTCCoordinatorTest, MessagesOfAnotherRoomNeitherStartNorEndASession) {
    auto old = linked();
    message({Kind::Bye{}}, old);
    auto room = linked();
    ASSERT_NE(room, old);
    message({Kind::Sdp{"offer"}}, room);
    events_.clear();
    clearSent();
    // One id was once valid and one was never known; both must be ignored, whatever the message
    // asks for.
    for (const auto& stale : {old, std::string("foreign")}) {
        message({Kind::Bye{}}, stale);
        message({Kind::Sdp{"stale-offer"}}, stale);
        message(candidate("candidate:1 1 udp 1 10.77.0.9 9 typ host"), stale);
        message({Kind::IceRestartOffer{"stale-restart"}}, stale);
    }
    EXPECT_TRUE(events_.all().empty());
    EXPECT_TRUE(sentKinds().empty());
    EXPECT_EQ(coordinator_->currentRoomId(), room);
    // Connections are indexed from 0 here, while event names count from pc1, so index 1 would be
    // pc2.
    EXPECT_FALSE(backend_->connection(1)) << "no second peer connection";
}

}  // namespace
}  // namespace korvalinth::session
