#pragma once

#include "core/state/RoomState.h"
#include "platform/capture/DisplayCapturer.h"
#include "platform/runtime/KeptTask.h"
#include "platform/runtime/LogText.h"
#include "platform/runtime/MainExecutor.h"
#include "platform/runtime/Serial.h"
#include "session/PeerConnectionFactory.h"
#include "session/PeerSession.h"
#include "session/SessionEndpoints.h"
#include "signalling/Payloads.h"
#include "signalling/RoomMessages.h"
#include "signalling/SocketClient.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvalinth::session {

// The single owner of the remote session: it answers link requests, joins a
// fresh signalling room, handles that room's messages, answers the
// controller's offers with a peer session that streams the first display,
// and tears the session down. A serialized object: every operation runs on
// its own strand, and others may run while one waits.
class RTCCoordinator : public std::enable_shared_from_this<RTCCoordinator> {
    struct Passkey {};

public:
    using RoomMessageKind = signalling::RoomMessageKind;
    using AckHandler = signalling::SocketClient::AckHandler;

    // The links into the signalling session and the settings; each may be
    // left empty (absent).
    struct Callbacks {
        // Sends one room message to a room; does not fail.
        std::function<awaitable<void>(std::string room, RoomMessageKind kind)> sendRoomMessage;
        // Joins a signalling room; fails with a describing error.
        std::function<awaitable<void>(std::string room)> joinRoom;
        std::function<awaitable<bool>()> fileTransferLocallyEnabled;
        std::function<awaitable<bool>()> remoteControlLocallyEnabled;
    };

    // What the coordinator works with. `displays` is the display topology
    // that capture and input share; `inputTrusted` tells whether input events
    // can be posted to the desktop.
    struct Parts {
        PeerConnectionFactory& factory;
        RoomState& room;
        std::shared_ptr<capture::DisplayCapturer> displays;
        std::function<bool()> inputTrusted;
        std::shared_ptr<ControlEndpoint> remoteControl;
        std::shared_ptr<FileEndpoint> fileTransfer;
        // How long an accepted link waits for the controller's offer.
        std::chrono::steady_clock::duration offerTimeout = std::chrono::seconds(30);
    };

    static constexpr int captureMaxWidth = 2560;
    static constexpr int captureMaxHeight = 1440;
    static constexpr int captureFps = 30;
    // How often a running session's held input and capture are looked at.
    static constexpr std::chrono::milliseconds sessionWatchPeriod{200};

    static std::shared_ptr<RTCCoordinator> create(asio::any_io_executor pool, runtime::MainExecutor main, Parts parts);
    RTCCoordinator(Passkey, asio::any_io_executor pool, runtime::MainExecutor main, Parts parts);
    RTCCoordinator(const RTCCoordinator&) = delete;
    RTCCoordinator& operator=(const RTCCoordinator&) = delete;

    // Replaces all four callbacks.
    awaitable<void> install(Callbacks callbacks);

    // Answers the acknowledgement exactly once; never fails.
    awaitable<void> handleReadyToLink(signalling::ReadyToLinkPayload payload, AckHandler ack);
    // Messages of a room other than the current one are dropped, except the
    // "state" and "ping" queries, which are answered to their own room.
    awaitable<void> handleRoomMessage(RoomMessageKind kind, std::string room);
    awaitable<void> handleIceState(webrtc::IceConnectionState state, std::string room);
    // Tears the current session down (sending "bye" first when notifyPeer).
    awaitable<void> disconnect(std::string room, bool notifyPeer);
    awaitable<std::optional<signalling::ScreenInfo>> primaryDisplaySize();
    awaitable<void> handleOffer(std::string sdp, std::string room);
    awaitable<void> handleIceRestartOffer(std::string sdp, std::string room);
    // The signalling connection went or is being made anew: a link that has
    // no peer session yet ends; a running session goes on without signalling.
    awaitable<void> signallingLost();
    // A new signalling connection: a running session's room is joined again,
    // so that the controller's later room messages reach it.
    awaitable<void> rejoinRoom();

    // The room joined for the current link; callable from any thread.
    std::optional<std::string> currentRoomId() const;

    // Seven characters of "0123456789abcdefghijklmnopqrstuvwxyz", each drawn
    // uniformly with the secure random source.
    static std::string makeRoomId();

private:
    // A session and the number it was made under: callbacks of any other
    // number belong to a replaced session and are ignored.
    struct Current {
        std::shared_ptr<PeerSession> session;
        std::uint64_t number = 0;
    };

    std::shared_ptr<PeerSession> makeSession(const std::string& room, std::uint64_t number);
    PeerSession::Callbacks sessionCallbacks(const std::string& room, std::uint64_t number);

    awaitable<void> linkRequest(signalling::ReadyToLinkPayload payload, AckHandler ack);
    awaitable<void> roomMessage(RoomMessageKind kind, std::string room);
    awaitable<void> iceState(webrtc::IceConnectionState state, std::string room);
    awaitable<void> teardown(std::string room, bool notifyPeer);
    awaitable<void> abandonWithoutOffer(std::string room);
    // False once the session is being ended.
    bool watchSession(const std::string& room, std::uint64_t number);
    void apart(std::function<awaitable<void>(RTCCoordinator&)> work);
    // Runs `body` on the strand every `period` while the coordinator lives and `body` returns true.
    void every(std::string_view name, runtime::KeptTask& task, std::chrono::steady_clock::duration period,
               std::function<awaitable<bool>(RTCCoordinator&)> body);
    awaitable<void> answerOffer(std::string sdp, std::string room);
    awaitable<void> answerIceRestart(std::string sdp, std::string room);
    awaitable<void> send(const std::string& room, RoomMessageKind kind);
    awaitable<void> sendScreenInfo(const std::string& room);
    std::optional<signalling::ScreenInfo> displaySize() const;
    bool isCurrentRoom(const std::string& room) const;
    bool isCurrentSession(std::uint64_t number) const { return current_.session && current_.number == number; }
    // Runs `write` on the main thread and waits for it.
    awaitable<void> onMain(std::function<void(RoomState&)> write);

    runtime::SerialExecutor serial_;
    asio::any_io_executor pool_;
    runtime::MainExecutor main_;
    Parts parts_;
    Callbacks callbacks_;

    // Touched only on serial_.
    std::vector<signalling::IceServerConfig> iceServers_;
    runtime::LogRateLimit peerLines_;  // for the current session's controller
    Current current_;
    std::uint64_t sessionNumbers_ = 0;
    // Bumped by every new session and every teardown: an offer being answered
    // goes on only while it is unchanged.
    std::uint64_t generation_ = 0;
    bool linkInFlight_ = false;
    bool ftGateLocalEnabled_ = true;
    bool rcGateLocalEnabled_ = true;
    runtime::KeptTask offerWatch_;
    runtime::KeptTask sessionWatch_;

    mutable std::mutex roomLock_;  // guards currentRoomId_, written only on serial_
    std::optional<std::string> currentRoomId_;
};

}  // namespace korvalinth::session
