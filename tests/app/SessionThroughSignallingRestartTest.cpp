// A remote session needs no signalling once it runs: the signalling server
// killed (as a crash would) and started again with no memory of rooms leaves
// it running. The browser controller page keeps its picture and its input
// reaches the X display; the host joins its room again on the new server,
// where a "bye" still reaches it and ends the session.

#include "app/SignallingEndToEndFixture.h"
#include "support/ScreenPainter.h"
#include "support/WholeRoadController.h"
#include "support/XEventRecorder.h"

namespace korvalinth {
namespace {

using testing::loggedTimes;
using Kind = testing::XInputEvent::Kind;

bool ok(const std::optional<testing::WholeRoadController::Event>& event) {
    const auto* value = event ? event->if_contains("ok") : nullptr;
    return value && value->is_bool() && value->get_bool();
}

std::string text(const std::optional<testing::WholeRoadController::Event>& event) {
    return event ? bj::serialize(*event) : "no answer";
}

TEST_F(SignallingEndToEndTest, ARunningSessionOutlivesTheSignallingServersRestart) {
    storeSignIn();
    startHost();
    ASSERT_TRUE(waitUntilRegistered(60s));
    testing::XEventRecorder recorder;
    testing::ScreenPainter painter;
    testing::WholeRoadController controller(rt, {{"url", signalling.url() + "/controller"},
                                                 {"deviceId", *env->identity.deviceId()},
                                                 {"accessCode", *env->identity.accessCode()}});
    auto linked = controller.waitFor("done", 90s);
    ASSERT_TRUE(ok(linked)) << text(linked);
    const std::string room(linked->at("roomId").as_string());
    ASSERT_EQ(env->room.currentRoomId(), room);
    const auto started = env->room.sessionStartTime();
    ASSERT_TRUE(started);

    checkAndClearLog();
    signalling.kill();
    EXPECT_TRUE(pumpUntil([&] { return !env->socket.isConnected(); }));
    signalling.restart();
    ASSERT_TRUE(waitUntilRegistered(20s));
    EXPECT_TRUE(pumpUntil([&] { return loggedTimes("room re-joined roomId=" + room) == 1; }));
    EXPECT_EQ(loggedTimes("rtc teardown room=" + room), 0);
    EXPECT_EQ(env->room.currentRoomId(), room);
    EXPECT_EQ(env->room.sessionStartTime(), started) << "the session's clock goes on";
    EXPECT_EQ(control(signalling, "/test/state").at("rooms").at(room), 1) << "the host is in its room again";

    auto video = controller.command({{"cmd", "video"}}, 30s);
    ASSERT_TRUE(ok(video)) << text(video);
    EXPECT_TRUE(video->at("ready").as_bool());
    EXPECT_GT(video->at("fps").to_number<double>(), 0.0) << text(video);
    ASSERT_TRUE(ok(controller.command({{"cmd", "move"}, {"x", 310}, {"y", 220}})));
    EXPECT_TRUE(pumpUntil([&] {
        return recorder.waitUntil([&] {
            return std::any_of(recorder.events().begin(), recorder.events().end(),
                               [](const auto& e) { return e.kind == Kind::motion && e.x == 310 && e.y == 220; });
        }, 20ms);
    })) << "the pointer did not reach 310,220";

    // A "bye" in the room, as the new server relays it, ends the session.
    control(signalling, "/test/room-message", {{"room", room}, {"message", bj::object{{"type", "bye"}}}});
    EXPECT_TRUE(pumpUntil([&] { return !env->room.currentRoomId() && !env->room.sessionStartTime(); }));
    EXPECT_TRUE(pumpUntil([&] { return loggedTimes("rtc teardown room=" + room) == 1; }));
    checkAndClearLog();
}

}  // namespace
}  // namespace korvalinth
