#pragma once

// The session coordinator with its real parts on the test environment's X
// display (capture, input, clipboard, files), and the road to a browser
// controller (tests/e2e/room-controller.mjs) that speaks room messages over
// the child's pipes.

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

#include <boost/json.hpp>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace korvalinth::session::testing {

class CoordinatorRig {
public:
    CoordinatorRig() {
        // The user allows both by default.
        callbacks_.fileTransferLocallyEnabled = []() -> awaitable<bool> { co_return true; };
        callbacks_.remoteControlLocallyEnabled = []() -> awaitable<bool> { co_return true; };
        install();
    }
    ~CoordinatorRig() { runtime.stop(); }

    // A link request, answered with a fresh room; returns its id.
    std::string link() {
        std::string roomId;
        RTCCoordinator::AckHandler ack{[&roomId](boost::json::array values) {
            roomId = std::string(values.at(0).as_object().at("roomId").as_string());
        }};
        signalling::ReadyToLinkPayload request{"browser", std::nullopt};
        korvalinth::testing::runOnMain(runtime, [&]() -> awaitable<void> {
            co_await coordinator->handleReadyToLink(request, ack);
        });
        if (roomId.size() != 7) throw std::runtime_error("the link request was not accepted");
        return roomId;
    }

    // Starts the browser controller in `roomId` with `options` added.
    std::unique_ptr<korvalinth::testing::ChildProcess> controller(const std::string& roomId,
                                                                  boost::json::object options) {
        options["room"] = roomId;
        auto browser = std::make_unique<korvalinth::testing::ChildProcess>(std::vector<std::string>{
            "node", KORVALINTH_SOURCE_DIR "/tests/e2e/room-controller.mjs", boost::json::serialize(options)});
        callbacks_.sendRoomMessage = [browser = browser.get()](std::string to,
                                                               RTCCoordinator::RoomMessageKind kind) -> awaitable<void> {
            browser->writeLine(boost::json::serialize(boost::json::object{{"room", to}, {"message", kind.jsonObject()}}));
            co_return;
        };
        install();
        return browser;
    }

    // Hands the controller's room messages to the coordinator and its reports
    // to `onReport` until its output ends; then no message goes to it.
    void relay(korvalinth::testing::ChildProcess& browser,
               const std::function<void(const std::string& name, const boost::json::object&)>& onReport,
               std::chrono::milliseconds limit) {
        korvalinth::testing::runOnMain(
            runtime,
            [&]() -> awaitable<void> {
                while (auto line = co_await browser.lines().next()) {
                    auto value = boost::json::parse(*line);
                    if (auto* name = value.as_object().if_contains("report")) {
                        onReport(std::string(name->as_string()), value.as_object());
                        continue;
                    }
                    auto envelope = signalling::RoomMessageEnvelope::read(value);
                    if (envelope) co_await coordinator->handleRoomMessage(envelope->kind, envelope->room);
                }
            },
            limit);
        callbacks_.sendRoomMessage = nullptr;
        install();
    }

    runtime::Runtime runtime;
    RoomState room;
    FileTransferState fileTransferState;
    display::XRandrDisplayLayout layout;
    input::X11InputInjector injector{layout};
    clipboard::QtClipboard clipboard;
    std::shared_ptr<RemoteControl> control = std::make_shared<RemoteControl>(AppLogger::shared(), injector, layout, clipboard);
    std::filesystem::path downloads = std::filesystem::temp_directory_path() / "korvalinth-rtc-browser";
    std::shared_ptr<FileTransferCoordinator> files = FileTransferCoordinator::create(
        runtime.pool(), fileTransferState, [downloads = downloads] { return std::optional(downloads); });
    std::shared_ptr<RTCCoordinator> coordinator = RTCCoordinator::create(
        runtime.pool(), runtime.main(),
        {PeerConnectionFactory::shared(), room, std::make_shared<capture::X11DisplayCapturer>(), [] { return true; },
         control, files});

private:
    void install() {
        korvalinth::testing::runOnMain(runtime, [&]() -> awaitable<void> { co_await coordinator->install(callbacks_); });
    }

    RTCCoordinator::Callbacks callbacks_;
};

}  // namespace korvalinth::session::testing
