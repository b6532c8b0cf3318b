#pragma once

#include "core/logging/AppLogger.h"
#include "core/state/SocketState.h"
#include "platform/runtime/MainExecutor.h"
#include "platform/runtime/Serial.h"
#include "signalling/ServerManager.h"

#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>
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

// What starting and stopping need of the Socket.IO connection.
class SignalConnection {
public:
    virtual ~SignalConnection() = default;
    // Closes any previous connection, then asks for a new one; does not wait for it.
    virtual awaitable<void> connect(boost::urls::url url, std::string token) = 0;
    virtual awaitable<void> disconnect() = 0;
};

// The host's one connection to the signalling server. It never reconnects by
// itself: start, stop and reconnect come from the watchers, sign-in and the
// screens. A serialized object.
class SignalSession {
public:
    enum class PhaseKind { idle, connecting, connected, inSession, shuttingDown };
    struct Phase {
        PhaseKind kind = PhaseKind::idle;
        std::string roomId;  // inSession only
        bool operator==(const Phase&) const = default;
    };

    struct Collaborators {
        asio::any_io_executor pool;
        runtime::MainExecutor main;
        ServerManager& serverManager;
        TokenSource& tokens;
        SignalConnection& connection;
        SocketState& socketState;
        AppLogger& logger;
    };

    explicit SignalSession(Collaborators collaborators);

    // Opens the connection when idle; returns once it has been asked for.
    awaitable<void> start();
    awaitable<void> stop();
    awaitable<void> reconnect(std::string reason);

    // Connection events as the connection's stream reports them.
    awaitable<void> handleConnected(std::optional<std::string> socketId);
    awaitable<void> handleDisconnected(std::string reason);
    awaitable<void> handleConnectError(std::string text);

    awaitable<Phase> phase();

private:
    awaitable<void> startBody();
    awaitable<void> stopBody();
    awaitable<void> onMain(std::function<void(SocketState&)> change);
    // False when a stop has run since `generation` was taken: that start must not go on.
    bool isCurrent(std::uint64_t generation) const { return generation == generation_; }

    runtime::SerialExecutor serial_;
    runtime::MainExecutor main_;
    ServerManager& serverManager_;
    TokenSource& tokens_;
    SignalConnection& connection_;
    SocketState& socketState_;
    AppLogger& logger_;

    Phase phase_;
    std::uint64_t generation_ = 0;  // bumped by every stop
};

}  // namespace korvalinth
