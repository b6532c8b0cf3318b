// What ends a link or a session without a message of the controller: a link
// that never gets its offer, a capture that fails, the signalling connection
// going; and what a new signalling connection does for a running session.

#include "RTCCoordinatorTest.h"
#include "support/LoggedLines.h"

namespace korvalinth::session {
namespace {

using namespace coordinatortest;
using testing::loggedTimes;
using testing::loggedTimesStartingWith;

TEST_F(RTCCoordinatorTest, ALinkWhoseOfferNeverComesIsAbandonedAndTheNextControllerLinks) {
    create(300ms);
    auto room = linked();
    ASSERT_TRUE(pumpUntil([&] { return idle(); }, 5s));
    EXPECT_EQ(sentTypes(room), (std::vector<std::string>{"bye"}));
    EXPECT_EQ(loggedTimes("no offer within 300 ms, link abandoned: roomId=" + room), 1);

    // The next controller links, sends its offer in time and keeps its session.
    auto next = linked();
    EXPECT_NE(next, room);
    message({Kind::Sdp{"offer"}}, next);
    pumpUntil([] { return false; }, 600ms);
    EXPECT_EQ(coordinator_->currentRoomId(), next);
    EXPECT_EQ(sentTypes(next), (std::vector<std::string>{"answer", "screen-info"}));
}

TEST_F(RTCCoordinatorTest, LosingSignallingEndsOnlyALinkWithoutAPeerSession) {
    auto room = linked();
    run([&]() -> awaitable<void> { co_await coordinator_->signallingLost(); });
    EXPECT_TRUE(idle());
    EXPECT_TRUE(sentTypes(room).empty()) << "no bye: the connection is gone";

    room = linked();
    message({Kind::Sdp{"offer"}}, room);
    clearSent();
    events_.clear();
    run([&]() -> awaitable<void> { co_await coordinator_->signallingLost(); });
    EXPECT_EQ(coordinator_->currentRoomId(), room);
    EXPECT_TRUE(room_.sessionStartTime().has_value());
    EXPECT_FALSE(events_.has("capture:stop"));
    EXPECT_TRUE(sentTypes(room).empty());
}

TEST_F(RTCCoordinatorTest, ANewSignallingConnectionRejoinsTheRunningSessionsRoomKeepingItsStartTime) {
    // Nothing to join while idle or only linked.
    run([&]() -> awaitable<void> { co_await coordinator_->rejoinRoom(); });
    EXPECT_FALSE(events_.has("join"));
    auto room = linked();
    events_.clear();
    run([&]() -> awaitable<void> { co_await coordinator_->rejoinRoom(); });
    EXPECT_FALSE(events_.has("join"));

    message({Kind::Sdp{"offer"}}, room);
    const auto started = room_.sessionStartTime();
    ASSERT_TRUE(started);
    joined_.clear();
    run([&]() -> awaitable<void> { co_await coordinator_->rejoinRoom(); });
    EXPECT_EQ(joined_, room);
    EXPECT_EQ(room_.sessionStartTime(), started);
    EXPECT_EQ(loggedTimes("room re-joined roomId=" + room), 1);

    // A refused join is logged; the session goes on.
    joinFails_ = true;
    run([&]() -> awaitable<void> { co_await coordinator_->rejoinRoom(); });
    EXPECT_EQ(loggedTimes("room re-join failed: Join room timed out"), 1);
    EXPECT_EQ(coordinator_->currentRoomId(), room);
    // Still in session: a "bye" that reaches the room ends it.
    message({Kind::Bye{}}, room);
    EXPECT_TRUE(idle());
}

TEST_F(RTCCoordinatorTest, ARunningSessionIsWatchedAndACaptureErrorEndsIt) {
    auto room = linked();
    message({Kind::Sdp{"offer"}}, room);
    ASSERT_TRUE(pumpUntil([&] { return control_->unattendedChecks >= 2; }, 5s)) << "held input is looked at";
    clearSent();
    displays_->fail("Could not get image from X display");
    ASSERT_TRUE(pumpUntil([&] { return idle(); }, 5s));
    EXPECT_EQ(loggedTimes("capture failed: Could not get image from X display"), 1);
    EXPECT_EQ(sentTypes(room), (std::vector<std::string>{"bye"}));
    const int checks = control_->unattendedChecks;
    pumpUntil([] { return false; }, 3 * RTCCoordinator::sessionWatchPeriod);
    EXPECT_EQ(control_->unattendedChecks, checks) << "the watch ends with the session";
}

}  // namespace
}  // namespace korvalinth::session
