// The road of the browser controller page (tests/support/ControllerRoad.h)
// against the session coordinator with its real parts alone, through the
// local signalling server: the host connects with a token, registers, and
// hands over link requests and room messages as the signalling session does.

#include "core/state/FileTransferState.h"
#include "platform/capture/X11DisplayCapture.h"
#include "platform/clipboard/Clipboard.h"
#include "platform/display/XRandrDisplayLayout.h"
#include "platform/input/X11InputInjector.h"
#include "session/RTCCoordinator.h"
#include "session/control/RemoteControl.h"
#include "session/filetransfer/FileTransferCoordinator.h"
#include "signalling/SocketClient.h"
#include "support/ControllerRoad.h"
#include "support/HostToken.h"
#include "support/NodeServer.h"
#include "support/RunOnMain.h"
#include "support/TestHttp.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace korvalinth::session {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using signalling::SocketClient;

// The host side: the coordinator with its real parts, connected to the
// signalling server as a registered device, its link requests and room
// messages handed over one at a time as the signalling session does.
class ControllerPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(downloads_);
        RTCCoordinator::Callbacks callbacks;
        callbacks.fileTransferLocallyEnabled = []() -> awaitable<bool> { co_return true; };
        callbacks.remoteControlLocallyEnabled = []() -> awaitable<bool> { co_return true; };
        callbacks.joinRoom = [this](std::string room) -> awaitable<void> {
            auto reply = co_await socket_.emitWithAck(std::string("join-room"), json::value(room), 5.0);
            if (signalling::SocketAck::fromJson(reply.at(0)).status != signalling::AckStatus::success)
                throw std::runtime_error("join refused");
        };
        callbacks.sendRoomMessage = [this](std::string room, RTCCoordinator::RoomMessageKind kind) -> awaitable<void> {
            json::object payload;
            payload["room"] = room;
            payload["message"] = kind.jsonObject();
            co_await socket_.emit(std::string("room-message"), payload);
        };
        testing::runOnMain(runtime_, [&]() -> awaitable<void> { co_await coordinator_->install(callbacks); });

        auto retrieved = testing::postJson(signalling_.port(), "/api/retrieveDeviceId",
                                           signalling::RetrieveDeviceIdRequest{"", "install-1", accessCode_}.toJson());
        deviceId_ = std::string(retrieved.body.at("deviceId").as_string());
        auto events = testing::runOnMain(runtime_, [this] { return socket_.connect(signalling_.url(), testing::hostToken()); });
        hostLoop_ = testing::spawnNow(runtime_.main(), [this, events]() -> awaitable<void> {
            while (auto event = co_await events.next()) {
                if (auto* link = std::get_if<SocketClient::ServerEvent::ReadyToLink>(&event->value)) {
                    co_await coordinator_->handleReadyToLink(link->payload, link->ack);
                } else if (auto* message = std::get_if<SocketClient::ServerEvent::RoomMessage>(&event->value)) {
                    co_await coordinator_->handleRoomMessage(message->envelope.kind, message->envelope.room);
                } else if (std::holds_alternative<SocketClient::ServerEvent::Connected>(event->value)) {
                    connected_ = true;
                }
            }
        });
        ASSERT_TRUE(testing::pumpUntil([this] { return connected_; }, 10s));
        auto registered = testing::runOnMain(runtime_, [this] {
            return socket_.emitWithAck("register-device",
                                       signalling::RegisterDevicePayload{deviceId_, accessCode_, "install-1"}.toJson(), 5.0);
        });
        ASSERT_EQ(signalling::SocketAck::fromJson(registered.at(0)).status, signalling::AckStatus::success);
    }

    void TearDown() override {
        testing::runOnMain(runtime_, [this] { return socket_.disconnect(); });
        testing::pumpUntil([this] { return hostLoop_->done; }, 5s);
        runtime_.stop();
    }

    runtime::Runtime runtime_;
    testing::NodeServer signalling_{"signalling-server.js"};
    RoomState room_;
    FileTransferState fileTransferState_;
    display::XRandrDisplayLayout layout_;
    input::X11InputInjector injector_{layout_};
    clipboard::QtClipboard clipboard_;
    std::shared_ptr<RemoteControl> control_ =
        std::make_shared<RemoteControl>(AppLogger::shared(), injector_, layout_, clipboard_);
    fs::path downloads_ = fs::temp_directory_path() / "korvalinth-controller-page";
    std::shared_ptr<FileTransferCoordinator> files_ = FileTransferCoordinator::create(
        runtime_.pool(), fileTransferState_, [this] { return std::optional(downloads_); });
    std::shared_ptr<RTCCoordinator> coordinator_ = RTCCoordinator::create(
        runtime_.pool(), runtime_.main(),
        {PeerConnectionFactory::shared(), room_, std::make_shared<capture::X11DisplayCapturer>(), [] { return true; },
         control_, files_});
    SocketClient socket_{runtime_.pool()};
    std::string accessCode_ = "K2M4Q7";
    std::string deviceId_;
    bool connected_ = false;
    std::shared_ptr<testing::Outcome<void>> hostLoop_;
};

TEST_F(ControllerPageTest, APersonsPageLinksDrivesTheHostSwapsFilesAndLeaves) {
    testing::RoadHost host{room_, fileTransferState_, clipboard_, downloads_ / "Korvalinth Incoming",
                           [this] { files_->acceptPendingOffer(); },
                           [this](fs::path file) { files_->sendFile(std::move(file)); }};
    testing::walkControllerRoad(runtime_, host, signalling_.url() + "/controller", deviceId_, accessCode_);
}

}  // namespace
}  // namespace korvalinth::session
