#include "session/RTCCoordinator.h"

#include "core/device/DeviceInfo.h"
#include "core/logging/AppLogger.h"
#include "platform/runtime/TaskFailures.h"
#include "platform/runtime/Timing.h"

#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvalinth::session {
namespace {

constexpr auto rtc = AppLogger::Category::rtc;
using Kind = signalling::RoomMessageKind;

const AppLogger& logger() { return AppLogger::shared(); }

// Lets a plain lambda return a finished awaitable without being a coroutine itself.
awaitable<void> nothing() { co_return; }

// A missing line index stays missing here; PeerSession::addIceCandidate later turns it into 0.
webrtc::IceCandidate toWebrtc(const signalling::IceCandidatePayload& payload) {
    return {payload.candidate, payload.sdpMid,
            payload.sdpMLineIndex ? std::optional<std::int32_t>(*payload.sdpMLineIndex) : std::nullopt};
}

signalling::IceCandidatePayload fromWebrtc(const webrtc::IceCandidate& candidate) {
    return {candidate.candidate, candidate.sdpMid,
            candidate.sdpMLineIndex ? std::optional<int>(*candidate.sdpMLineIndex) : std::nullopt, std::nullopt};
}

std::vector<webrtc::IceServer> toWebrtc(const std::vector<signalling::IceServerConfig>& servers) {
    std::vector<webrtc::IceServer> result;
    result.reserve(servers.size());
    for (const auto& server : servers) result.push_back({server.urls, server.username, server.credential});
    return result;
}

// The device sends its screen and asks for no audio or video from the controller.
webrtc::MediaConstraints answerConstraints() {
    return {{{"OfferToReceiveAudio", "false"}, {"OfferToReceiveVideo", "false"}}, {}};
}

const char* describe(capture::DisplayProblem problem) {
    switch (problem) {
    case capture::DisplayProblem::noDisplays: return "The display lists no monitor";
    case capture::DisplayProblem::unreadable: break;
    }
    return "The display cannot be opened or read";
}

// `failure` must not be null, since rethrowing a null pointer is undefined. Rethrowing is how the
// type behind the pointer is reached; something not derived from std::exception gives "unknown
// error".
std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

// True only for a capture error of the no-monitor kind. Any other exception, of whatever type,
// gives false.
bool isNoDisplays(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ScreenCapture::CaptureError& e) {
        return e.kind() == ScreenCapture::CaptureError::Case::noDisplaysAvailable;
    } catch (...) {
    }
    return false;
}

// Clears a flag when the coroutine that set it ends, however it ends.
struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
};

}  // namespace

// The coordinator must be owned by a shared_ptr: its operations call shared_from_this, which
// throws on an object that none holds.
std::shared_ptr<RTCCoordinator> RTCCoordinator::create(asio::any_io_executor pool, runtime::MainExecutor main,
                                                       Parts parts) {
    return std::make_shared<RTCCoordinator>(Passkey{}, std::move(pool), main, std::move(parts));
}

RTCCoordinator::RTCCoordinator(Passkey, asio::any_io_executor pool, runtime::MainExecutor main, Parts parts)
    : serial_(pool), pool_(std::move(pool)), main_(main), parts_(std::move(parts)) {}

// Seven symbols out of 36 give 36^7, about 78 billion, possible ids.
std::string RTCCoordinator::makeRoomId() { return randomSymbols("0123456789abcdefghijklmnopqrstuvwxyz", 7); }

// The lock lets threads outside the strand ask, and the returned copy stays valid when a teardown
// clears the id.
std::optional<std::string> RTCCoordinator::currentRoomId() const {
    std::lock_guard lock(roomLock_);
    return currentRoomId_;
}

bool RTCCoordinator::isCurrentRoom(const std::string& room) const {
    std::lock_guard lock(roomLock_);
    // Without a room the optional is empty and equals no string, not even an empty one.
    return currentRoomId_ == room;
}

// Public operations: each enters the strand and resumes the caller on its own
// executor.

awaitable<void> RTCCoordinator::install(Callbacks callbacks) {
    // The job holds the coordinator through `self`, here and in the operations below, so it lives
    // until the job has run. `mutable` allows the callbacks to be moved out of the capture.
    return serial_.run([self = shared_from_this(), callbacks = std::move(callbacks)]() mutable {
        self->callbacks_ = std::move(callbacks);
        return nothing();
    });
}

awaitable<void> RTCCoordinator::handleReadyToLink(signalling::ReadyToLinkPayload payload, AckHandler ack) {
    return serial_.run([self = shared_from_this(), payload = std::move(payload), ack = std::move(ack)] {
        return self->linkRequest(payload, ack);
    });
}

awaitable<void> RTCCoordinator::handleRoomMessage(RoomMessageKind kind, std::string room) {
    return serial_.run([self = shared_from_this(), kind = std::move(kind), room = std::move(room)] {
        return self->roomMessage(kind, room);
    });
}

awaitable<void> RTCCoordinator::handleIceState(webrtc::IceConnectionState state, std::string room) {
    return serial_.run([self = shared_from_this(), state, room = std::move(room)] { return self->iceState(state, room); });
}

awaitable<void> RTCCoordinator::disconnect(std::string room, bool notifyPeer) {
    return serial_.run(
        [self = shared_from_this(), room = std::move(room), notifyPeer] { return self->teardown(room, notifyPeer); });
}

awaitable<std::optional<signalling::ScreenInfo>> RTCCoordinator::primaryDisplaySize() {
    return serial_.run([self = shared_from_this()]() -> awaitable<std::optional<signalling::ScreenInfo>> {
        co_return self->displaySize();
    });
}

awaitable<void> RTCCoordinator::handleOffer(std::string sdp, std::string room) {
    return serial_.run(
        [self = shared_from_this(), sdp = std::move(sdp), room = std::move(room)] { return self->answerOffer(sdp, room); });
}

awaitable<void> RTCCoordinator::handleIceRestartOffer(std::string sdp, std::string room) {
    return serial_.run([self = shared_from_this(), sdp = std::move(sdp), room = std::move(room)] {
        return self->answerIceRestart(sdp, room);
    });
}

// The bodies below run on the strand. Values handed to a call inside a
// co_await are named locals: g++ 12 destroys temporaries there twice.

awaitable<void> RTCCoordinator::onMain(std::function<void(RoomState&)> write) {
    // The strand's bodies change RoomState through here, so the writes happen on the main
    // executor. The caller goes on only after `write` has run.
    auto job = [room = &parts_.room, write = std::move(write)]() -> awaitable<void> {
        write(*room);
        co_return;
    };
    co_await runtime::runOn(main_, std::move(job));
}

awaitable<void> RTCCoordinator::send(const std::string& room, RoomMessageKind kind) {
    // Copied before the wait, so an install meanwhile cannot destroy the function that is running.
    // Without a callback the message is dropped.
    auto sendRoomMessage = callbacks_.sendRoomMessage;
    if (!sendRoomMessage) co_return;
    co_await sendRoomMessage(room, std::move(kind));
}

std::optional<signalling::ScreenInfo> RTCCoordinator::displaySize() const {
    auto display = parts_.displays->primaryDisplay();
    // Both display problems end as nullopt here; linkRequest looks at the display itself because
    // it has to tell them apart.
    const auto* area = std::get_if<capture::DisplayArea>(&display);
    if (!area) return std::nullopt;
    return signalling::ScreenInfo{area->width, area->height, std::nullopt};
}

awaitable<void> RTCCoordinator::sendScreenInfo(const std::string& room) {
    // A display that cannot be read sends nothing, and the session goes on without the size.
    if (auto info = displaySize()) {
        Kind screen{Kind::Screen{*info}};
        co_await send(room, std::move(screen));
    }
}

awaitable<void> RTCCoordinator::linkRequest(signalling::ReadyToLinkPayload payload, AckHandler ack) {
    logger().info("ready-to-link from=" + runtime::logText(payload.from), rtc);
    if (currentRoomId() || linkInFlight_) {
        logger().warning("ready-to-link rejected: DEVICE_BUSY", rtc);
        ack.respondError("DEVICE_BUSY", "Target device is busy");
        co_return;
    }
    // Reserved from here: a second request while this one waits is busy too.
    linkInFlight_ = true;
    ClearOnExit reservation{linkInFlight_};

    auto display = parts_.displays->primaryDisplay();
    if (auto* problem = std::get_if<capture::DisplayProblem>(&display)) {
        if (*problem == capture::DisplayProblem::noDisplays) {
            ack.respondError("SCREEN_UNAVAILABLE", "Screen source is not available");
        } else {
            logger().error(std::string("screen check failed: ") + describe(*problem), rtc);
            ack.respondError("SCREEN_CHECK_FAILED", "Failed to check screen sources");
        }
        co_return;
    }

    bool fileTransfer = false;
    if (auto enabled = callbacks_.fileTransferLocallyEnabled) fileTransfer = co_await enabled();
    bool remoteControl = false;
    if (auto enabled = callbacks_.remoteControlLocallyEnabled) remoteControl = co_await enabled();
    ftGateLocalEnabled_ = fileTransfer;
    rcGateLocalEnabled_ = remoteControl;

    if (!parts_.inputTrusted || !parts_.inputTrusted())
        logger().warning("Accessibility permission not granted, remote control will be ignored", rtc);

    auto peer = payload.peerSessionInfo.value_or(signalling::PeerSessionInfo{});
    std::function<void(RoomState&)> writePeer = [peer, permissions = ConnectionPermissions{remoteControl, fileTransfer}](
                                                     RoomState& room) {
        room.setPeerSessionIp(peer.ipAddress);
        room.setPeerSessionLocation(peer.location);
        room.setConnectionPermissions(permissions);
    };
    co_await onMain(std::move(writePeer));

    auto roomId = makeRoomId();
    if (auto joinRoom = callbacks_.joinRoom) {
        std::exception_ptr failure;
        try {
            co_await joinRoom(roomId);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            auto description = describe(failure);
            logger().error("join-room failed: " + description, rtc);
            ack.respondError("JOIN_ROOM_FAILED", description);
            co_return;
        }
    }

    {
        std::lock_guard lock(roomLock_);
        currentRoomId_ = roomId;
    }
    std::function<void(RoomState&)> writeRoom = [roomId](RoomState& room) { room.setCurrentRoomId(roomId); };
    co_await onMain(std::move(writeRoom));
    ack.respond(boost::json::array{boost::json::object{{"roomId", roomId}, {"status", "success"}}});
    peerLines_.reset();
    logger().info("ready-to-link accepted, roomId=" + roomId, rtc);
    every("RTCCoordinator offer watch", offerWatch_, parts_.offerTimeout, [roomId](RTCCoordinator& self) -> awaitable<bool> {
        self.apart([roomId](RTCCoordinator& coordinator) { return coordinator.abandonWithoutOffer(roomId); });
        co_return false;
    });
}

void RTCCoordinator::every(std::string_view name, runtime::KeptTask& task, std::chrono::steady_clock::duration period,
                           std::function<awaitable<bool>(RTCCoordinator&)> body) {
    std::weak_ptr<RTCCoordinator> weak = weak_from_this();
    task.start(name, serial_.executor(), [weak, period, body = std::move(body)]() -> awaitable<void> {
        for (;;) {
            co_await runtime::sleepFor(period);
            auto self = weak.lock();
            if (!self || !co_await body(*self)) co_return;
        }
    });
}

// The teardown cancels the watches: what a watch ends runs as a task of its own.
void RTCCoordinator::apart(std::function<awaitable<void>(RTCCoordinator&)> work) {
    asio::co_spawn(
        serial_.executor(), [self = shared_from_this(), work = std::move(work)] { return work(*self); },
        runtime::loggedDetached("RTCCoordinator watch outcome"));
}

// A controller that linked and never sent its offer (a tab closed at once)
// would keep the host busy: its link ends as a failed offer's does.
awaitable<void> RTCCoordinator::abandonWithoutOffer(std::string room) {
    if (!isCurrentRoom(room) || current_.session) co_return;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(parts_.offerTimeout);
    logger().warning("no offer within " + std::to_string(waited.count()) + " ms, link abandoned: roomId=" + room, rtc);
    co_await teardown(room, true);
}

// Held input that the controller stopped attending to is let go, and a
// capture that stopped by an error ends the session.
bool RTCCoordinator::watchSession(const std::string& room, std::uint64_t number) {
    parts_.remoteControl->releaseIfUnattended(std::chrono::steady_clock::now());
    auto failure = current_.session->screenCapture().failure();
    if (!failure) return true;
    apart([room, number, failure = *failure](RTCCoordinator& self) -> awaitable<void> {
        if (!self.isCurrentSession(number)) co_return;
        logger().error("capture failed: " + runtime::logText(failure), rtc);
        co_await self.teardown(room, true);
    });
    return false;
}

awaitable<void> RTCCoordinator::signallingLost() {
    return serial_.run([self = shared_from_this()]() -> awaitable<void> {
        auto room = self->currentRoomId();
        if (!room || self->current_.session) co_return;
        co_await self->teardown(*room, false);
    });
}

awaitable<void> RTCCoordinator::rejoinRoom() {
    return serial_.run([self = shared_from_this()]() -> awaitable<void> {
        auto room = self->currentRoomId();
        auto joinRoom = self->callbacks_.joinRoom;
        if (!room || !self->current_.session || !joinRoom) co_return;
        // A join starts the room's clock; the session's own start time stays.
        std::optional<std::chrono::system_clock::time_point> started;
        std::function<void(RoomState&)> read = [&started](RoomState& state) { started = state.sessionStartTime(); };
        co_await self->onMain(std::move(read));
        std::exception_ptr failure;
        try {
            co_await joinRoom(*room);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            logger().warning("room re-join failed: " + describe(failure), rtc);
            co_return;
        }
        std::function<void(RoomState&)> keep = [started](RoomState& state) { state.setSessionStartTime(started); };
        co_await self->onMain(std::move(keep));
        logger().info("room re-joined roomId=" + *room, rtc);
    });
}

awaitable<void> RTCCoordinator::roomMessage(RoomMessageKind kind, std::string room) {
    // State and ping are let through for whatever room they name, even when the device has none.
    // With current room "a1b2c3d", an offer for "zzzzzzz" is dropped, but a ping for it gets its
    // pong.
    const bool query = std::holds_alternative<Kind::State>(kind.value) || std::holds_alternative<Kind::Ping>(kind.value);
    if (!query && !isCurrentRoom(room)) {
        if (auto line = peerLines_.admit("other room", "room-message dropped: room=" + runtime::logText(room) +
                                                           " is not the current room"))
            logger().debug(*line, rtc);
        co_return;
    }

    if (auto* offer = std::get_if<Kind::Sdp>(&kind.value)) {
        co_await answerOffer(offer->sdp, room);
    } else if (std::holds_alternative<Kind::Answer>(kind.value)) {
        logger().warning("unexpected answer received", rtc);
    } else if (auto* candidate = std::get_if<Kind::Candidate>(&kind.value)) {
        // The local copy keeps the session alive if it is replaced during the wait. A candidate
        // that fails costs only itself; the session goes on.
        if (auto session = current_.session) {
            std::exception_ptr failure;
            try {
                co_await session->addIceCandidate(toWebrtc(candidate->candidate));
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) logger().warning("addIceCandidate failed: " + describe(failure), rtc);
        }
    } else if (auto* servers = std::get_if<Kind::IceServers>(&kind.value)) {
        // Replaces the whole list. It is read when the next session is made, so a running
        // connection keeps the servers it started with.
        iceServers_ = servers->servers;
        logger().info("ice-servers updated count=" + std::to_string(iceServers_.size()), rtc);
    } else if (std::holds_alternative<Kind::Screen>(kind.value)) {
        co_await sendScreenInfo(room);
    } else if (auto* restart = std::get_if<Kind::IceRestartOffer>(&kind.value)) {
        co_await answerIceRestart(restart->sdp, room);
    } else if (auto* state = std::get_if<Kind::State>(&kind.value)) {
        // A message without a value is a question; one with a value is not answered. The reply is
        // busy while a room is held, otherwise ready.
        if (!state->state) {
            auto reply = currentRoomId() ? signalling::DeviceState::busy : signalling::DeviceState::ready;
            co_await send(room, Kind{Kind::State{reply}});
        }
    } else if (auto* error = std::get_if<Kind::Error>(&kind.value)) {
        if (auto line = peerLines_.admit("peer error", "peer reported error: " + runtime::logText(error->message)))
            logger().warning(*line, rtc);
    } else if (auto* unknown = std::get_if<Kind::Unknown>(&kind.value)) {
        auto line = "unknown room-message type=" + runtime::logText(unknown->type);
        if (auto admitted = peerLines_.admit("unknown type", std::move(line))) logger().warning(*admitted, rtc);
    } else if (std::holds_alternative<Kind::Ping>(kind.value)) {
        co_await send(room, Kind{Kind::Pong{}});
    } else if (std::holds_alternative<Kind::Bye>(kind.value)) {
        // The controller has already left, so no bye goes back.
        co_await teardown(room, false);
    }
    // ice-restart-answer and pong: nothing.
}

awaitable<void> RTCCoordinator::iceState(webrtc::IceConnectionState state, std::string room) {
    using State = webrtc::IceConnectionState;
    // Failed and closed are final and end the room. A disconnected link can recover, so the
    // session stays, but held keys and buttons are released because their release events may never
    // arrive.
    if (state == State::failed || state == State::closed) {
        logger().warning("ice state terminal: " + std::to_string(webrtc::number(state)), rtc);
        parts_.remoteControl->releaseAll();
        co_await teardown(room, false);
    } else if (state == State::disconnected) {
        logger().warning("ice disconnected, releasing held inputs", rtc);
        parts_.remoteControl->releaseAll();
    }
}

awaitable<void> RTCCoordinator::teardown(std::string room, bool notifyPeer) {
    ++generation_;
    offerWatch_.cancel();
    sessionWatch_.cancel();
    // The servers (and TURN credentials) were this controller's: the next
    // controller's traffic must not be relayed through them.
    iceServers_.clear();
    parts_.remoteControl->releaseAll();
    parts_.fileTransfer->reset();
    if (notifyPeer) co_await send(room, Kind{Kind::Bye{}});
    // A session made while an earlier one was closing is closed too.
    while (auto session = std::exchange(current_, Current{}).session) {
        ++generation_;
        co_await session->close();
    }
    // Input that came in while the session closed is let go too.
    parts_.remoteControl->releaseAll();
    {
        std::lock_guard lock(roomLock_);
        currentRoomId_.reset();
    }
    std::function<void(RoomState&)> reset = [](RoomState& state) {
        state.setCurrentRoomId(std::nullopt);
        state.setSessionStartTime(std::nullopt);
        state.setPeerSessionIp(std::nullopt);
        state.setPeerSessionLocation(std::nullopt);
        state.setConnectionPermissions(ConnectionPermissions{});
    };
    co_await onMain(std::move(reset));
    logger().info("rtc teardown room=" + room, rtc);
}

std::shared_ptr<PeerSession> RTCCoordinator::makeSession(const std::string& room, std::uint64_t number) {
    // Input state and file transfers of an earlier session are reset before the new connection
    // exists, so nothing carries over. The gates come from the accepted link.
    parts_.remoteControl->releaseAll();
    parts_.remoteControl->resetPeerState(rcGateLocalEnabled_);
    parts_.fileTransfer->reset();
    parts_.fileTransfer->setTransferEnabled(ftGateLocalEnabled_);
    auto connection = parts_.factory.makePeerConnection(PeerConnectionFactory::makeConfiguration(toWebrtc(iceServers_)));
    // Thrown before anything is put into current_; answerOffer catches it and ends the room.
    if (!connection) throw PeerSession::Failure(PeerSession::Failure::Case::peerConnectionInitFailed);
    // Built first, because the next line moves `connection` away.
    auto capture = std::make_unique<ScreenCapture>(connection->videoSource(), parts_.displays);
    return PeerSession::make(std::move(connection), std::move(capture), sessionCallbacks(room, number), pool_);
}

PeerSession::Callbacks RTCCoordinator::sessionCallbacks(const std::string& room, std::uint64_t number) {
    // The coordinator owns the session and the session its callbacks, so a strong pointer here
    // would keep both alive. `number` ties each state or candidate event to the session it came
    // from.
    std::weak_ptr<RTCCoordinator> weak = weak_from_this();
    PeerSession::Callbacks callbacks;
    callbacks.onLocalCandidate = [weak, room, number](webrtc::IceCandidate candidate) -> awaitable<void> {
        auto self = weak.lock();
        if (!self) return nothing();
        return self->serial_.run([self, room, number, candidate]() -> awaitable<void> {
            // Asked on the strand, where current_ cannot change between the check and the start of
            // the send. A late candidate of a replaced session must not reach the controller as
            // one of the new session's.
            if (!self->isCurrentSession(number)) return nothing();
            return self->send(room, Kind{Kind::Candidate{fromWebrtc(candidate)}});
        });
    };
    callbacks.onIceState = [weak, room, number](webrtc::IceConnectionState state) -> awaitable<void> {
        auto self = weak.lock();
        if (!self) return nothing();
        return self->serial_.run([self, room, number, state]() -> awaitable<void> {
            // A replaced session reports closed as it ends; without this check that would tear
            // down its successor.
            if (!self->isCurrentSession(number)) {
                logger().debug("ice state of a replaced session ignored", rtc);
                return nothing();
            }
            return self->iceState(state, room);
        });
    };
    // The channel callbacks run on the WebRTC thread and skip the strand, so they capture the two
    // handlers and must not touch the coordinator's state.
    callbacks.onChannelData = [control = parts_.remoteControl, file = parts_.fileTransfer](
                                  const std::string& label, const std::string& bytes, bool isBinary) {
        // PeerSession passes on data for three labels only, so what is not "file" is "control" or
        // "cursor", and the flag tells these two apart.
        if (label == "file") file->handleChannelMessage(bytes, isBinary);
        else control->handleControlMessage(bytes, label == "cursor");
    };
    callbacks.onChannelOpened = [control = parts_.remoteControl, file = parts_.fileTransfer](
                                    const std::string& label, webrtc::DataChannelSink sink) {
        if (label == "file") {
            file->attachSink(std::move(sink));
        } else if (label == "control") {
            // The sender is attached first, so the hello has a channel to go out on. A "cursor"
            // channel gets no sink, as nothing is written to it here.
            control->attachSender(std::move(sink));
            control->sendHello();
        }
    };
    return callbacks;
}

awaitable<void> RTCCoordinator::answerOffer(std::string sdp, std::string room) {
    const auto generation = ++generation_;
    const auto number = ++sessionNumbers_;
    std::shared_ptr<PeerSession> session;
    std::exception_ptr failure;
    try {
        session = makeSession(room, number);
    } catch (...) {
        failure = std::current_exception();
    }

    // Goes on while no teardown or newer offer came in during a wait; else
    // closes this offer's session unless it is still current (then the
    // teardown under way closes it).
    auto stillAnswering = [this, generation, &session]() -> awaitable<bool> {
        if (generation_ == generation) co_return true;
        if (current_.session != session) co_await session->close();
        co_return false;
    };

    if (!failure) {
        try {
            auto replaced = std::exchange(current_, Current{session, number}).session;
            every("RTCCoordinator session watch", sessionWatch_, sessionWatchPeriod, [room, number](RTCCoordinator& self) -> awaitable<bool> {
                co_return self.isCurrentSession(number) && self.watchSession(room, number);
            });
            if (replaced) co_await replaced->close();
            if (!co_await stillAnswering()) co_return;
            webrtc::SessionDescription offer{webrtc::SessionDescription::Type::offer, sdp};
            co_await session->setRemoteDescription(std::move(offer));
            if (!co_await stillAnswering()) co_return;
            co_await session->screenCapture().start(captureMaxWidth, captureMaxHeight, captureFps);
            if (!co_await stillAnswering()) co_return;
            auto answer = co_await session->createAnswer(answerConstraints());
            if (!co_await stillAnswering()) co_return;
            Kind answerMessage{Kind::Answer{answer.sdp}};
            co_await send(room, std::move(answerMessage));
            if (!co_await stillAnswering()) co_return;
            co_await session->setLocalDescription(std::move(answer));
            if (!co_await stillAnswering()) co_return;
            std::function<void(RoomState&)> started = [](RoomState& state) {
                state.setSessionStartTime(std::chrono::system_clock::now());
            };
            co_await onMain(std::move(started));
            if (!co_await stillAnswering()) co_return;
            co_await sendScreenInfo(room);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
    }

    logger().error("handleOffer failed: " + describe(failure), rtc);
    if (session && !co_await stillAnswering()) co_return;
    if (isNoDisplays(failure)) {
        Kind unavailable{Kind::Error{"screen-unavailable"}};
        co_await send(room, std::move(unavailable));
    }
    co_await teardown(room, true);
}

// Negotiates again on the session that is already running: channels, capture and room state stay
// as they are. Without a session the offer is ignored.
awaitable<void> RTCCoordinator::answerIceRestart(std::string sdp, std::string room) {
    auto session = current_.session;
    if (!session) co_return;
    std::optional<webrtc::SessionDescription> answer;
    std::exception_ptr failure;
    try {
        webrtc::SessionDescription offer{webrtc::SessionDescription::Type::offer, sdp};
        co_await session->setRemoteDescription(std::move(offer));
        answer = co_await session->createAnswer(answerConstraints());
        // Given a copy, since the answer's text is still needed for the reply.
        co_await session->setLocalDescription(*answer);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed restart is only logged; whether the session ends is left to the ICE states that
    // follow.
    if (failure) {
        logger().error("ice-restart-offer failed: " + describe(failure), rtc);
        co_return;
    }
    // A restart of a session that was replaced meanwhile is not answered.
    if (current_.session != session) co_return;
    Kind restartAnswer{Kind::IceRestartAnswer{answer->sdp}};
    co_await send(room, std::move(restartAnswer));
}

}  // namespace korvalinth::session
