// The browser controller page, driven by tests/e2e/whole-road-controller.mjs,
// against the session coordinator with its real parts, through the local
// signalling server: the host connects with a token and registers; a wrong
// Access Code is refused before the host hears of it; the right one links;
// the picture decodes; pointer, click, keys, typed text and clipboard reach
// the X display and the clipboard; a file goes each way with the host user's
// acceptance; a second controller is refused as busy; "bye" ends the session
// and the next link works; a browser that dies ends the session within 30 s
// and a new controller links.

#include "core/state/FileTransferState.h"
#include "platform/capture/X11DisplayCapture.h"
#include "platform/clipboard/Clipboard.h"
#include "platform/display/XRandrDisplayLayout.h"
#include "platform/input/X11InputInjector.h"
#include "session/RTCCoordinator.h"
#include "session/control/RemoteControl.h"
#include "session/filetransfer/FileTransferCoordinator.h"
#include "signalling/SocketClient.h"
#include "support/HostToken.h"
#include "support/NodeServer.h"
#include "support/RunOnMain.h"
#include "support/TestHttp.h"
#include "support/WholeRoadController.h"
#include "support/XEventRecorder.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace korvalinth::session {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using signalling::SocketClient;
using testing::WholeRoadController;
using Kind = testing::XInputEvent::Kind;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

fs::path writeRandomFile(const fs::path& path, std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = char(random());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

bool eventAt(const std::vector<testing::XInputEvent>& events, Kind kind, unsigned detail, int x, int y) {
    return std::any_of(events.begin(), events.end(), [&](const auto& e) {
        return e.kind == kind && e.detail == detail && e.x == x && e.y == y;
    });
}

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
                    ++linkRequests_;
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

    json::object controllerOptions(const std::string& accessCode) const {
        return {{"url", signalling_.url() + "/controller"}, {"deviceId", deviceId_}, {"accessCode", accessCode}};
    }

    // Reads X events while the main thread keeps serving the host.
    bool waitForX(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return testing::pumpUntil([&] { return recorder_.waitUntil(done, 20ms); }, limit);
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
    testing::XEventRecorder recorder_;
    std::string accessCode_ = "K2M4Q7";
    std::string deviceId_;
    bool connected_ = false;
    int linkRequests_ = 0;
    std::shared_ptr<testing::Outcome<void>> hostLoop_;
};

TEST_F(ControllerPageTest, APersonsPageLinksDrivesTheHostSwapsFilesAndLeaves) {
    WholeRoadController controller(runtime_, controllerOptions("WRONG1"));

    // A wrong Access Code: refused by the server, the host hears nothing.
    auto refused = controller.waitFor("done", 60s);
    ASSERT_TRUE(refused) << "the driver did not start";
    EXPECT_EQ(refused->at("refused"), "INVALID_ACCESS_CODE") << json::serialize(*refused);
    EXPECT_EQ(linkRequests_, 0);

    // The right one links; both hellos come, the picture decodes at the capture rate.
    auto linked = controller.command({{"cmd", "link"}, {"deviceId", deviceId_}, {"accessCode", accessCode_}}, 60s);
    ASSERT_TRUE(linked && linked->at("ok").as_bool()) << (linked ? json::serialize(*linked) : "no answer");
    EXPECT_EQ(linkRequests_, 1);
    EXPECT_EQ(room_.currentRoomId(), std::optional(std::string(linked->at("roomId").as_string())));
    EXPECT_EQ(room_.peerSessionIp(), "127.0.0.1");
    auto video = controller.waitFor("video", 1s);
    ASSERT_TRUE(video);
    EXPECT_GE(video->at("fps").to_number<double>(), 25.0) << json::serialize(*video);
    EXPECT_EQ(video->at("width").to_number<int>(), 1920);
    auto screenInfo = controller.waitFor("screenInfo", 1s);
    ASSERT_TRUE(screenInfo);
    EXPECT_EQ(screenInfo->at("height").to_number<int>(), 1080);

    // Pointer, click, key, typed text.
    ASSERT_TRUE(controller.command({{"cmd", "move"}, {"x", 300}, {"y", 200}}));
    EXPECT_TRUE(waitForX([&] { return injector_.pointerLocation() == input::Point{300, 200}; }))
        << "the pointer did not reach 300,200";
    recorder_.clear();
    ASSERT_TRUE(controller.command({{"cmd", "click"}, {"x", 1001}, {"y", 777}, {"button", "right"}}));
    EXPECT_TRUE(waitForX([&] { return eventAt(recorder_.events(), Kind::buttonRelease, 3, 1001, 777); }));
    EXPECT_TRUE(eventAt(recorder_.events(), Kind::buttonPress, 3, 1001, 777));
    recorder_.clear();
    ASSERT_TRUE(controller.command({{"cmd", "wheel"}, {"x", 640}, {"y", 480}, {"deltaY", 300}}));
    EXPECT_TRUE(waitForX([&] { return eventAt(recorder_.events(), Kind::buttonRelease, 5, 640, 480); }))
        << "no downward wheel click at 640,480";
    recorder_.clear();
    ASSERT_TRUE(controller.command({{"cmd", "key"}, {"key", "Shift+KeyK"}}));
    ASSERT_TRUE(controller.command({{"cmd", "type"}, {"text", "typed 2"}}));
    EXPECT_TRUE(waitForX([&] { return recorder_.typed() == "Ktyped 2"; })) << recorder_.typed();

    // Clipboard both ways.
    ASSERT_TRUE(controller.command({{"cmd", "clipboard"}, {"text", "from the controller"}}));
    EXPECT_TRUE(testing::pumpUntil([&] { return clipboard_.text() == "from the controller"; }, 5s));
    clipboard_.setText("from the host");
    auto hostClipboard = controller.command({{"cmd", "requestClipboard"}});
    ASSERT_TRUE(hostClipboard);
    EXPECT_EQ(hostClipboard->at("text"), "from the host");

    // A file to the host, accepted by the host's user.
    auto upload = writeRandomFile(fs::temp_directory_path() / "to-the-host.bin", 300000, 1);
    controller.command({{"cmd", "sendFile"}, {"path", upload.string()}}, 0s);
    ASSERT_TRUE(testing::pumpUntil([&] { return fileTransferState_.pendingOffer().has_value(); }, 20s));
    EXPECT_EQ(fileTransferState_.pendingOffer()->name, "to-the-host.bin");
    files_->acceptPendingOffer();
    auto sent = controller.waitFor("done", 60s, 0, [](const auto& e) { return e.at("cmd") == "sendFile"; });
    ASSERT_TRUE(sent && sent->at("ok").as_bool()) << (sent ? json::serialize(*sent) : "no answer");
    EXPECT_EQ(readFile(downloads_ / "Korvalinth Incoming" / "to-the-host.bin"), readFile(upload));

    // A file from the host, accepted on the page and saved from its link.
    auto download = writeRandomFile(fs::temp_directory_path() / "from-the-host.bin", 200001, 2);
    auto saved = fs::temp_directory_path() / "saved-from-the-host.bin";
    fs::remove(saved);
    files_->sendFile(download);
    auto received = controller.command({{"cmd", "acceptIncoming"}, {"saveTo", saved.string()}}, 60s);
    ASSERT_TRUE(received && received->at("ok").as_bool()) << (received ? json::serialize(*received) : "no answer");
    EXPECT_EQ(received->at("name"), "from-the-host.bin");
    EXPECT_EQ(readFile(saved), readFile(download));
    EXPECT_TRUE(testing::pumpUntil([&] { return fileTransferState_.statusText() == "Sent from-the-host.bin"; }, 5s));

    // A second controller during the session is refused as busy.
    {
        WholeRoadController second(runtime_, controllerOptions(accessCode_));
        auto busy = second.waitFor("done", 60s);
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->at("refused"), "DEVICE_BUSY") << json::serialize(*busy);
    }
    EXPECT_TRUE(room_.currentRoomId());

    // "bye" ends the session on the host; the next link works.
    auto bye = controller.command({{"cmd", "bye"}});
    ASSERT_TRUE(bye && bye->at("ok").as_bool());
    EXPECT_TRUE(testing::pumpUntil([&] { return !room_.currentRoomId() && !coordinator_->currentRoomId(); }, 10s));
    EXPECT_FALSE(room_.sessionStartTime());
    EXPECT_FALSE(room_.peerSessionIp());
    auto again = controller.command({{"cmd", "link"}, {"deviceId", deviceId_}, {"accessCode", accessCode_}}, 60s);
    ASSERT_TRUE(again && again->at("ok").as_bool()) << (again ? json::serialize(*again) : "no answer");
    EXPECT_NE(again->at("roomId"), linked->at("roomId"));

    // The browser dies: ICE fails and the host tears down; the next controller links.
    ASSERT_TRUE(controller.command({{"cmd", "kill"}}));
    auto killedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::pumpUntil([&] { return !room_.currentRoomId(); }, 35s));
    EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 30s) << "the session outlived its browser";
    WholeRoadController next(runtime_, controllerOptions(accessCode_));
    auto nextLink = next.waitFor("done", 60s);
    ASSERT_TRUE(nextLink && nextLink->at("ok").as_bool()) << (nextLink ? json::serialize(*nextLink) : "no answer");
}

}  // namespace
}  // namespace korvalinth::session
