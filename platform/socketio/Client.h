#pragma once

// A Socket.IO client (Engine.IO protocol 4, Socket.IO protocol 5) for the
// default namespace: HTTP long-polling with an upgrade to WebSocket, or
// WebSocket alone; an authentication payload on CONNECT; events with and
// without acknowledgements both ways; the server-driven heartbeat with its
// dead-link deadline; permessage-deflate when the server agrees; TLS with the
// certificate chain and host name verified. It never reconnects by itself.
//
// Every handler runs on the client's own strand. After `disconnect` no handler
// runs again; acknowledgements still pending then are answered with the single
// value "NO ACK", as they are when their time-out passes.

#include "platform/runtime/Asio.h"

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace korvalinth::socketio {

namespace detail {
class Transport;
}

struct ClientOptions {
    std::string path = "/socket.io/";
    bool websocketOnly = false;
    bool compression = true;  // offer permessage-deflate
    std::chrono::milliseconds connectTimeout{20000};
};

// The reply handle of a server event. Does nothing when the server asked for
// no acknowledgement; answers at most once.
class Ack {
public:
    Ack() = default;
    bool requested() const noexcept { return state_ != nullptr; }
    void respond(boost::json::array values) const;

private:
    friend class Client;
    struct State;
    explicit Ack(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

struct Handlers {
    std::function<void(std::optional<std::string> sid)> connected;
    std::function<void(boost::json::array values)> disconnected;
    std::function<void(boost::json::array values)> error;
    std::function<void(boost::json::array values)> statusChange;
    std::function<void(boost::json::array values)> websocketUpgrade;
    std::function<void(const std::string& event, boost::json::array args, Ack ack)> event;
};

using AckCallback = std::function<void(boost::json::array values)>;

class Client : public std::enable_shared_from_this<Client> {
    struct Private {};

public:
    Client(Private, const asio::any_io_executor& pool, std::string url, ClientOptions options, Handlers handlers);
    ~Client();

    static std::shared_ptr<Client> create(const asio::any_io_executor& pool, std::string url, ClientOptions options,
                                          Handlers handlers);

    // Opens the engine and sends CONNECT with `auth`; the outcome arrives as a handler.
    void connect(boost::json::object auth);
    // Events sent before the connection is accepted wait for it.
    void emit(std::string event, boost::json::array args);
    void emitWithAck(std::string event, boost::json::array args, std::chrono::milliseconds timeout,
                     AckCallback onAck);
    void disconnect();

private:
    enum class Phase { idle, opening, open, closed };
    struct PendingAck;

    awaitable<void> open(boost::json::object auth);
    void spawnReadLoop(std::shared_ptr<detail::Transport> transport);
    awaitable<void> readLoop(std::shared_ptr<detail::Transport> transport);
    awaitable<void> writeLoop();
    awaitable<void> upgrade();
    awaitable<void> waitUntilPollingIdle();
    awaitable<void> waitUntilWriteDone();

    void onEnginePacket(std::string_view text);
    void onSocketPacket(std::string_view text);
    void onEvent(boost::json::array data, std::optional<std::uint64_t> id);
    void sendEngine(std::string packet);
    void sendSocket(std::string packet);
    void flush();
    void armPingDeadline();
    void end(std::string reason);
    void teardown();
    void answerPendingAcks();
    void status(const char* text);
    void notifyIdle();

    asio::strand<asio::any_io_executor> strand_;
    std::string url_;
    ClientOptions options_;
    Handlers handlers_;
    Phase phase_ = Phase::idle;
    bool socketConnected_ = false;
    std::int64_t pingIntervalMs_ = 0;
    std::int64_t pingTimeoutMs_ = 0;
    std::string engineSid_;
    std::shared_ptr<detail::Transport> transport_;
    std::shared_ptr<detail::Transport> probe_;
    std::deque<std::string> outbox_;        // engine packets
    std::deque<std::string> beforeConnect_;  // socket packets sent before CONNECT was accepted
    bool writing_ = false;
    bool polling_ = false;
    bool pollingPaused_ = false;
    asio::steady_timer idle_;
    asio::steady_timer pingDeadline_;
    asio::steady_timer connectDeadline_;
    std::uint64_t nextAckId_ = 0;
    std::map<std::uint64_t, std::shared_ptr<PendingAck>> acks_;
};

}  // namespace korvalinth::socketio
