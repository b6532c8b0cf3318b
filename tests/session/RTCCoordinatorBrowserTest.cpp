// The session coordinator with its real parts against a real browser: a link
// request, then headless Chromium exchanges room messages with the host,
// receives the display of the test environment's Xvfb, gets both hellos,
// moves the pointer on the X display, and says "bye".

#include "session/CoordinatorRig.h"
#include "support/ScreenPainter.h"
#include "support/XEventRecorder.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <map>
#include <optional>

namespace korvalinth::session {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The link must come first, since the browser needs the room id it yields. The relay then carries
// messages until the browser is done or the time limit is reached, and the results are checked
// afterwards from the collected reports.
TEST(RTCCoordinatorBrowserTest, ABrowserLinksSeesTheScreenMovesThePointerAndLeaves) {
    testing::CoordinatorRig rig;
    korvalinth::testing::XEventRecorder recorder;
    korvalinth::testing::ScreenPainter painter;
    auto roomId = rig.link();
    auto browser = rig.controller(roomId, json::object{{"move", {{"x", 100}, {"y", 120}}}});

    // Keyed by report name, a later report replacing an earlier one of the same name. Looking up a
    // missing name with brackets gives an empty object, which is why "connected" is tested with
    // contains before it is read.
    std::map<std::string, json::object> reports;
    bool landed = false;
    rig.relay(
        *browser,
        [&](const std::string& name, const json::object& report) {
            reports[name] = report;
            if (name == "moved") {
                // Waits for the real X pointer to arrive. The reply below is written even if the
                // wait fails, so the browser can go on and the failure shows up in the landed
                // check.
                landed = recorder.waitUntil([&] { return rig.injector.pointerLocation() == input::Point{100, 120}; });
                browser->writeLine(R"({"message":{"type":"landed"}})");
            }
        },
        60s);

    auto& session = reports["session"];
    ASSERT_TRUE(session.contains("connected") && session.at("connected").as_bool()) << json::serialize(session);
    EXPECT_TRUE(session.at("greeted").as_bool()) << json::serialize(session);
    EXPECT_EQ(session.at("controlHello").as_object().at("side"), "receiver");
    EXPECT_EQ(session.at("fileHello").as_object().at("type"), "file:hello");
    auto& seen = session.at("seen").as_array();
    // Gives the index of the first message of that type, or the size of the list if there is none.
    // The check that follows therefore proves that an answer arrived before its place is compared.
    auto position = [&](const char* type) { return std::find(seen.begin(), seen.end(), json::value(type)) - seen.begin(); };
    ASSERT_LT(position("answer"), long(seen.size()));
    EXPECT_LT(position("answer"), position("screen-info")) << json::serialize(seen);
    EXPECT_EQ(session.at("screenInfo").as_object().at("width").to_number<int>(), 1920);
    EXPECT_EQ(session.at("screenInfo").as_object().at("height").to_number<int>(), 1080);

    EXPECT_TRUE(reports["video"].at("ready").as_bool());
    // Capture is started at 30 frames per second, so 25 allows for some loss.
    EXPECT_GE(reports["video"].at("fps").to_number<double>(), 25.0) << json::serialize(reports["video"]);
    EXPECT_TRUE(landed) << "the pointer move did not reach the X display";
    EXPECT_TRUE(reports.count("bye"));
    EXPECT_FALSE(rig.coordinator->currentRoomId()) << "bye tore the session down";
    EXPECT_FALSE(rig.room.currentRoomId());
    EXPECT_FALSE(rig.room.sessionStartTime());
}

// A controller that dies while it holds a key or a button: the host lets go
// within a second and a half, long before the peer connection is given up,
// and the display sees no key presses beyond those the controller sent.
TEST(RTCCoordinatorBrowserTest, WhatADeadControllerHeldIsReleasedWithinASecondAndAHalf) {
    testing::CoordinatorRig rig;
    korvalinth::testing::XEventRecorder recorder;
    using Kind = korvalinth::testing::XInputEvent::Kind;
    const unsigned backspace = rig.injector.keycodeFor(KEY_BACKSPACE);
    const struct {
        const char* hold;
        Kind press, release;
        unsigned detail;
    } cases[] = {{"key", Kind::keyPress, Kind::keyRelease, backspace},
                 {"button", Kind::buttonPress, Kind::buttonRelease, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hold);
        auto roomId = rig.link();
        auto browser = rig.controller(roomId, json::object{{"move", false}, {"hold", c.hold}});
        std::optional<std::chrono::steady_clock::duration> releasedAfter;
        std::int64_t sent = 0;
        recorder.clear();
        rig.relay(
            *browser,
            [&](const std::string& name, const json::object& report) {
                if (name != "killed") return;
                sent = report.at("sent").to_number<std::int64_t>();
                const auto killed = std::chrono::steady_clock::now();
                auto released = [&] {
                    if (c.press == Kind::keyPress) {
                        const auto down = recorder.keysDown();
                        return std::find(down.begin(), down.end(), c.detail) == down.end();
                    }
                    return std::any_of(recorder.events().begin(), recorder.events().end(),
                                       [&](const auto& e) { return e.kind == c.release && e.detail == c.detail; });
                };
                if (recorder.waitUntil(released, 5s)) releasedAfter = std::chrono::steady_clock::now() - killed;
            },
            60s);
        ASSERT_TRUE(releasedAfter) << "still held";
        EXPECT_LE(*releasedAfter, 1500ms);
        const auto presses = std::count_if(recorder.events().begin(), recorder.events().end(),
                                           [&](const auto& e) { return e.kind == c.press && e.detail == c.detail; });
        EXPECT_GE(presses, 1);
        EXPECT_LE(presses, sent) << "the display repeated the key by itself";
        EXPECT_EQ(rig.coordinator->currentRoomId(), roomId) << "the session itself waits for the peer-silence watch";
        korvalinth::testing::runOnMain(rig.runtime, [&]() -> awaitable<void> {
            co_await rig.coordinator->disconnect(roomId, false);
        });
    }
}

}  // namespace
}  // namespace korvalinth::session
