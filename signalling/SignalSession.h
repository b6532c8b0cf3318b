#pragma once

#include "core/logging/AppLogger.h"
#include "core/state/RoomState.h"
#include "core/state/SocketState.h"
#include "platform/runtime/KeptTask.h"
#include "platform/runtime/MainExecutor.h"
#include "platform/runtime/Serial.h"
#include "platform/runtime/Timing.h"
#include "signalling/Payloads.h"
#include "signalling/ReconnectBackoff.h"
#include "signalling/ServerManager.h"
#include "signalling/SocketClient.h"

#include <boost/url/url.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvalinth {

// What the session needs of the sign-in service.
class TokenSource {
public:
    virtual ~TokenSource() = default;
    // The current valid host access token, refreshed when needed; none when signed out.
    virtual awaitable<std::optional<std::string>> accessToken() = 0;
    // A refresh by force whose outcome does not matter to the caller.
    virtual awaitable<void> forceRefresh() = 0;
};

// What the session needs of its Socket.IO connection (the SocketClient, or a
// test double).
class SignalConnection {
public:
    using EventStream = signalling::SocketClient::EventStream;
    virtual ~SignalConnection() = default;
    // Closes any previous connection and its stream, then asks for a new one.
    virtual awaitable<EventStream> connect(boost::urls::url url, std::string token) = 0;
    virtual awaitable<void> disconnect() = 0;
    virtual awaitable<void> emit(std::string event, boost::json::value payload) = 0;
    virtual awaitable<boost::json::array> emitWithAck(std::string event, boost::json::value payload,
                                                      double timeoutSeconds) = 0;
};

// The host's one connection to the signalling server. start, stop and
// reconnect come from the watchers, sign-in and the screens; besides, while
// signed in and not stopped, a dropped connection or a failed attempt brings
// a new start after a back-off, one attempt at a time. A serialized object.
class SignalSession {
public:
    enum class PhaseKind { idle, connecting, connected, inSession, shuttingDown };
    struct Phase {
        PhaseKind kind = PhaseKind::idle;
        std::string roomId;  // inSession only
        bool operator==(const Phase&) const = default;
    };

    class SignalError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
        static SignalError malformedAck(const std::string& text) { return SignalError("Malformed ack: " + text); }
        static SignalError joinRoomFailed(const std::string& text) { return SignalError("Join room failed: " + text); }
    };

    using AckHandler = signalling::SocketClient::AckHandler;
    using OnConnected = std::function<awaitable<void>()>;
    using OnReadyToLink = std::function<awaitable<void>(signalling::ReadyToLinkPayload, AckHandler)>;
    using OnRoomMessage = std::function<awaitable<void>(signalling::RoomMessageEnvelope)>;
    using OnConnectionLost = std::function<awaitable<void>()>;
    using Wait = std::function<awaitable<void>(std::chrono::steady_clock::duration)>;

    static constexpr double ackTimeoutSeconds = 5.0;

    struct Collaborators {
        asio::any_io_executor pool;
        runtime::MainExecutor main;
        ServerManager& serverManager;
        TokenSource& tokens;
        SignalConnection& connection;
        SocketState& socketState;
        RoomState& room;
        AppLogger& logger;
        // The wait before each reconnection attempt and the jitter of its length.
        Wait wait = runtime::sleepFor;
        ReconnectBackoff::Random random = ReconnectBackoff::uniformRandom();
    };

    explicit SignalSession(Collaborators collaborators);

    // Opens the connection when idle; returns once it has been asked for.
    awaitable<void> start();
    awaitable<void> stop();
    awaitable<void> reconnect(std::string reason);

    awaitable<void> setOnConnected(OnConnected callback);
    awaitable<void> setOnReadyToLink(OnReadyToLink callback);
    awaitable<void> setOnRoomMessage(OnRoomMessage callback);
    // Awaited after the server's side of the connection has gone, and by a
    // reconnect once the old connection is closed.
    awaitable<void> setOnConnectionLost(OnConnectionLost callback);

    awaitable<signalling::SocketAck> registerDevice(signalling::RegisterDevicePayload payload);
    awaitable<signalling::SocketAck> identifyDevice(signalling::DeviceIdentifyPayload payload);
    awaitable<signalling::SocketAck> updateAccessCode(std::string deviceId, std::string accessCode);
    awaitable<void> joinRoom(std::string roomId);
    awaitable<void> sendRoomMessage(std::string roomId, signalling::RoomMessageKind kind);

    awaitable<Phase> phase();

    // The acknowledgement's values as a SocketAck.
    static signalling::SocketAck parseAck(const boost::json::array& values);

private:
    // Stores a callback on the session's executor.
    template <class Callback>
    awaitable<void> assign(Callback& field, Callback callback) {
        auto body = [&field, callback = std::move(callback)]() -> awaitable<void> {
            field = callback;
            co_return;
        };
        return serial_.run(std::move(body));
    }

    awaitable<void> startBody();
    awaitable<void> stopBody();
    awaitable<void> readEvents(SignalConnection::EventStream stream);
    awaitable<void> handleEvent(signalling::SocketClient::ServerEvent event);
    awaitable<signalling::SocketAck> request(std::string event, boost::json::value payload);
    awaitable<void> onSocket(std::function<void(SocketState&)> change);
    awaitable<void> onRoom(std::function<void(RoomState&)> change);
    // The failed or lost connection of this start is followed by another
    // start after the next wait of the back-off.
    awaitable<void> scheduleRetry();
    awaitable<void> waitForRetry(std::uint64_t ticket, std::chrono::milliseconds delay);
    awaitable<void> retry(std::uint64_t ticket);
    // After a connection error that asks for a new token the next attempt
    // waits for the forced token refresh.
    awaitable<void> refreshThenRetry(std::uint64_t generation);
    void cancelRetry();
    // Ends a start that could not connect: the failure is shown and retried later.
    awaitable<void> failStart(std::string failure, std::uint64_t generation);
    // False when a stop has run since `generation` was taken: that start must not go on.
    bool isCurrent(std::uint64_t generation) const { return generation == generation_; }

    runtime::SerialExecutor serial_;
    runtime::MainExecutor main_;
    ServerManager& serverManager_;
    TokenSource& tokens_;
    SignalConnection& connection_;
    SocketState& socketState_;
    RoomState& room_;
    AppLogger& logger_;

    Phase phase_;
    std::uint64_t generation_ = 0;  // bumped by every stop
    // The room this connection asked to join; a server's join success for any other is dropped.
    std::optional<std::string> joiningRoom_;
    runtime::KeptTask eventTask_;
    OnConnected onConnected_;
    OnReadyToLink onReadyToLink_;
    OnRoomMessage onRoomMessage_;
    OnConnectionLost onConnectionLost_;

    Wait wait_;
    ReconnectBackoff backoff_;
    // A connection error since the last established connection (or stop) has forced a token refresh.
    bool refreshedThisOutage_ = false;
    runtime::KeptTask retryTask_;       // the wait of the pending attempt
    std::uint64_t retryTicket_ = 0;     // bumped whenever a pending attempt is scheduled or cancelled
};

}  // namespace korvalinth
