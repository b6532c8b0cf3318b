#pragma once

// The one place where the host talks to the Socket.IO client: one connection
// at a time to a signalling server, authenticated with the host token; the
// connection callbacks and the four server events the host understands as one
// ordered stream of ServerEvent values; sends with and without acknowledgement.

#include "platform/runtime/EventStream.h"
#include "platform/runtime/Serial.h"
#include "signalling/Payloads.h"
#include "signalling/RoomMessages.h"

#include <boost/core/demangle.hpp>
#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>

namespace korvalinth::socketio {
class Client;
}

namespace korvalinth::signalling {

class SocketClient {
public:
    enum class SocketError { notConnected, ackTimeout, invalidPayload };

    class Error : public std::runtime_error {
    public:
        explicit Error(SocketError error);
        SocketError error() const noexcept { return error_; }

    private:
        SocketError error_;
    };

    // The reply handle of a server event that asked for an acknowledgement.
    struct AckHandler {
        std::function<void(bj::array values)> respond;
        // Responds with [{"status": "error", "message": message, "code": code}],
        // "code" only when given.
        void respondError(std::optional<std::string> code, const std::string& message) const;
    };

    struct ServerEvent {
        struct Connected { std::optional<std::string> socketID; };
        struct Disconnected { std::string reason; };
        struct ConnectError { std::string message; };
        struct JoinRoomSuccess { std::string roomId; };
        struct RoomMessage { RoomMessageEnvelope envelope; };
        struct RoomUsers { RoomUsersPayload payload; };
        struct ReadyToLink { ReadyToLinkPayload payload; AckHandler ack; };
        std::variant<Connected, Disconnected, ConnectError, JoinRoomSuccess, RoomMessage, RoomUsers, ReadyToLink> value;
    };

    using EventStream = runtime::EventStream<ServerEvent>;

    explicit SocketClient(const asio::any_io_executor& pool);
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    // Closes any previous connection and its stream, then opens a new one and
    // returns its stream at once; the outcome arrives on the stream. Every
    // connection has an engine of its own, so `newEngine` is always honoured.
    awaitable<EventStream> connect(std::string url, std::string token, bool websocketOnly = false,
                                   bool newEngine = false, std::optional<std::string> path = std::nullopt);
    awaitable<void> disconnect();

    // Sends without acknowledgement; never fails. A payload that is not JSON is
    // logged and the event goes out without arguments.
    awaitable<void> emit(std::string event) { return emitValue(std::move(event), std::nullopt); }
    template <class T>
    awaitable<void> emit(std::string event, const T& payload) {
        if constexpr (std::is_constructible_v<bj::value, const T&>) {
            return emitValue(std::move(event), bj::value(payload));
        } else {
            warnNotSendable("socket emit('", event, unqualifiedName<T>());
            return emitValue(std::move(event), std::nullopt);
        }
    }

    // Sends and waits up to `timeoutSeconds` for the acknowledgement's values.
    // Throws Error: notConnected, invalidPayload, ackTimeout.
    awaitable<bj::array> emitWithAck(std::string event, double timeoutSeconds) {
        return emitWithAckValue(std::move(event), std::nullopt, timeoutSeconds);
    }
    template <class T>
    awaitable<bj::array> emitWithAck(std::string event, const T& payload, double timeoutSeconds) {
        if constexpr (std::is_constructible_v<bj::value, const T&>) {
            return emitWithAckValue(std::move(event), bj::value(payload), timeoutSeconds);
        } else {
            return refuseNotSendable(std::move(event), unqualifiedName<T>());
        }
    }

    // How the connection callbacks' values become texts.
    static std::string describe(const bj::array& values, const std::string& whenEmpty);

private:
    struct Core;

    template <class T>
    static std::string unqualifiedName() {
        auto name = boost::core::demangle(typeid(T).name());
        auto cut = name.rfind("::", name.find('<'));
        return cut == std::string::npos ? name : name.substr(cut + 2);
    }
    static void warnNotSendable(const char* prefix, const std::string& event, const std::string& typeName);
    awaitable<bj::array> refuseNotSendable(std::string event, std::string typeName);
    awaitable<void> emitValue(std::string event, std::optional<bj::value> payload);
    awaitable<bj::array> emitWithAckValue(std::string event, std::optional<bj::value> payload, double timeoutSeconds);

    std::shared_ptr<Core> core_;
};

const char* text(SocketClient::SocketError error) noexcept;

}  // namespace korvalinth::signalling
