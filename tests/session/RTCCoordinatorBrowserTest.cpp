// The session coordinator with its real parts against a real browser: a link
// request, then headless Chromium exchanges room messages with the host,
// receives the display of the test environment's Xvfb, gets both hellos,
// moves the pointer on the X display, and says "bye".

#include "core/state/FileTransferState.h"
#include "platform/capture/X11DisplayCapture.h"
#include "platform/clipboard/Clipboard.h"
#include "platform/display/XRandrDisplayLayout.h"
#include "platform/input/X11InputInjector.h"
#include "session/RTCCoordinator.h"
#include "session/control/RemoteControl.h"
#include "session/filetransfer/FileTransferCoordinator.h"
#include "support/ChildProcess.h"
#include "support/RunOnMain.h"
#include "support/XEventRecorder.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace korvalinth::session {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(RTCCoordinatorBrowserTest, ABrowserLinksSeesTheScreenMovesThePointerAndLeaves) {
    runtime::Runtime runtime;
    RoomState room;
    FileTransferState fileTransferState;
    display::XRandrDisplayLayout layout;
    input::X11InputInjector injector{layout};
    clipboard::QtClipboard clipboard;
    auto control = std::make_shared<RemoteControl>(AppLogger::shared(), injector, layout, clipboard);
    auto downloads = std::filesystem::temp_directory_path() / "korvalinth-rtc-browser";
    auto files = FileTransferCoordinator::create(runtime.pool(), fileTransferState,
                                                 [downloads] { return std::optional(downloads); });
    auto coordinator = RTCCoordinator::create(
        runtime.pool(), runtime.main(),
        {PeerConnectionFactory::shared(), room, std::make_shared<capture::X11DisplayCapturer>(), [] { return true; },
         control, files});
    testing::XEventRecorder recorder;

    // The user allows both by default.
    RTCCoordinator::Callbacks callbacks;
    callbacks.fileTransferLocallyEnabled = []() -> awaitable<bool> { co_return true; };
    callbacks.remoteControlLocallyEnabled = []() -> awaitable<bool> { co_return true; };
    testing::runOnMain(runtime, [&]() -> awaitable<void> { co_await coordinator->install(callbacks); });

    std::string roomId;
    RTCCoordinator::AckHandler ack{[&roomId](json::array values) {
        roomId = std::string(values.at(0).as_object().at("roomId").as_string());
    }};
    signalling::ReadyToLinkPayload request{"browser", std::nullopt};
    testing::runOnMain(runtime, [&]() -> awaitable<void> {
        co_await coordinator->handleReadyToLink(request, ack);
    });
    ASSERT_EQ(roomId.size(), 7u);

    json::object options{{"room", roomId}, {"move", {{"x", 100}, {"y", 120}}}};
    testing::ChildProcess browser({"node", KORVALINTH_SOURCE_DIR "/tests/e2e/room-controller.mjs", json::serialize(options)});
    callbacks.sendRoomMessage = [&browser](std::string to, RTCCoordinator::RoomMessageKind kind) -> awaitable<void> {
        browser.writeLine(json::serialize(json::object{{"room", to}, {"message", kind.jsonObject()}}));
        co_return;
    };
    testing::runOnMain(runtime, [&]() -> awaitable<void> { co_await coordinator->install(callbacks); });

    std::map<std::string, json::object> reports;
    bool landed = false;
    testing::runOnMain(
        runtime,
        [&]() -> awaitable<void> {
            while (auto line = co_await browser.lines().next()) {
                auto value = json::parse(*line);
                if (auto* name = value.as_object().if_contains("report")) {
                    reports[std::string(name->as_string())] = value.as_object();
                    if (*name == "moved") {
                        landed = recorder.waitUntil([&] { return injector.pointerLocation() == input::Point{100, 120}; });
                        browser.writeLine(R"({"message":{"type":"landed"}})");
                    }
                    continue;
                }
                auto envelope = signalling::RoomMessageEnvelope::read(value);
                if (envelope) co_await coordinator->handleRoomMessage(envelope->kind, envelope->room);
            }
        },
        60s);

    auto& session = reports["session"];
    ASSERT_TRUE(session.contains("connected") && session.at("connected").as_bool()) << json::serialize(session);
    EXPECT_TRUE(session.at("greeted").as_bool()) << json::serialize(session);
    EXPECT_EQ(session.at("controlHello").as_object().at("side"), "receiver");
    EXPECT_EQ(session.at("fileHello").as_object().at("type"), "file:hello");
    auto& seen = session.at("seen").as_array();
    auto position = [&](const char* type) { return std::find(seen.begin(), seen.end(), json::value(type)) - seen.begin(); };
    ASSERT_LT(position("answer"), long(seen.size()));
    EXPECT_LT(position("answer"), position("screen-info")) << json::serialize(seen);
    EXPECT_EQ(session.at("screenInfo").as_object().at("width").to_number<int>(), 1920);
    EXPECT_EQ(session.at("screenInfo").as_object().at("height").to_number<int>(), 1080);

    EXPECT_TRUE(reports["video"].at("ready").as_bool());
    EXPECT_GE(reports["video"].at("fps").to_number<double>(), 25.0) << json::serialize(reports["video"]);
    EXPECT_TRUE(landed) << "the pointer move did not reach the X display";
    EXPECT_TRUE(reports.count("bye"));
    EXPECT_FALSE(coordinator->currentRoomId()) << "bye tore the session down";
    EXPECT_FALSE(room.currentRoomId());
    EXPECT_FALSE(room.sessionStartTime());
    runtime.stop();
}

}  // namespace
}  // namespace korvalinth::session
