// The session coordinator with its real parts against a real browser: a link
// request, then headless Chromium exchanges room messages with the host,
// receives the display of the test environment's Xvfb, gets both hellos,
// moves the pointer on the X display, and says "bye".

#include "session/CoordinatorRig.h"
#include "support/ScreenPainter.h"
#include "support/XEventRecorder.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>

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

}  // namespace
}  // namespace korvalinth::session
