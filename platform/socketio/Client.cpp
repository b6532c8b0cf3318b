/*
 * Runs one Socket.IO connection over long-polling or a WebSocket. Public calls post to a strand
 * that timers and coroutines share, so the state needs no lock. connect() starts open(); after its
 * handshake a read loop passes packets through onEnginePacket and onSocketPacket to the handlers,
 * while outgoing packets queue in outbox_ for a single write loop. phase_ ends at closed and
 * nothing leads back, so a Client serves one connection. Coroutines recheck phase_ and transport_
 * after waiting, since another handler may have changed them meanwhile.
 */
#include "platform/socketio/Client.h"

#include "platform/runtime/TaskFailures.h"
#include "platform/socketio/Packets.h"
#include "platform/socketio/Transport.h"

#include <boost/url.hpp>

#include <algorithm>

namespace korvalinth::socketio {

namespace bj = boost::json;
using detail::Transport;
using detail::TransportError;

namespace {

// Built once, on first use, and shared by the connections opened here. The server's certificate is
// checked against the system's default CA paths.
asio::ssl::context& tlsContext() {
    static asio::ssl::context context = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    return context;
}

// Gives nothing for a URL that does not parse, has another scheme or has no host. A "ws" URL
// without a port, with the path "chat/", gives port 80 and the path "/chat/"; "wss" would give
// port 443.
std::optional<detail::Target> parseTarget(const std::string& url, const std::string& path) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const auto& u = *parsed;
    auto scheme = u.scheme_id();
    detail::Target target;
    if (scheme == boost::urls::scheme::https || scheme == boost::urls::scheme::wss) {
        target.tls = true;
    } else if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::ws) {
        return std::nullopt;
    }
    target.host = u.host_address();
    if (target.host.empty()) return std::nullopt;
    target.hostHeader = u.encoded_host_and_port();
    target.port = u.has_port() ? std::string(u.port()) : (target.tls ? "443" : "80");
    target.path = path.empty() ? "/socket.io/" : path;
    if (target.path.front() != '/') target.path.insert(0, "/");
    return target;
}

bj::array one(bj::value value) {
    bj::array values;
    values.push_back(std::move(value));
    return values;
}

// A Socket.IO packet travels as the data of an Engine.IO message packet, so the event 2["hi"] goes
// out as 42["hi"].
std::string messagePacket(std::string socketPacket) {
    return EnginePacket{EngineType::message, std::move(socketPacket)}.encode();
}

}  // namespace

// Shared by the copies of an Ack, so that they count as one: `answered` is atomic because
// respond() may be called on different threads at once.
struct Ack::State {
    std::atomic<bool> answered{false};
    std::function<void(bj::array)> send;
};

void Ack::respond(bj::array values) const {
    // There is no state when the server asked for no answer. The exchange lets one caller through;
    // later calls do nothing.
    if (!state_ || state_->answered.exchange(true)) return;
    state_->send(std::move(values));
}

struct Client::PendingAck {
    AckCallback callback;
    asio::steady_timer timer;
};

// The timers are built on the strand, so their handlers never overlap the other work on it.
Client::Client(Private, const asio::any_io_executor& pool, std::string url, ClientOptions options, Handlers handlers)
    : strand_(asio::make_strand(pool)),
      url_(std::move(url)),
      options_(std::move(options)),
      handlers_(std::move(handlers)),
      idle_(strand_),
      pingDeadline_(strand_),
      connectDeadline_(strand_) {}

Client::~Client() = default;

// shared_from_this() needs an owning shared_ptr, so clients are made here; the Private argument
// keeps outside code from calling the constructor directly.
std::shared_ptr<Client> Client::create(const asio::any_io_executor& pool, std::string url, ClientOptions options,
                                       Handlers handlers) {
    return std::make_shared<Client>(Private{}, pool, std::move(url), std::move(options), std::move(handlers));
}

void Client::connect(bj::object auth) {
    asio::post(strand_, [self = shared_from_this(), auth = std::move(auth)]() mutable {
        // A second connect(), or one after the connection has ended, is ignored.
        if (self->phase_ != Phase::idle) return;
        self->phase_ = Phase::opening;
        self->status("connecting");
        self->connectDeadline_.expires_after(self->options_.connectTimeout);
        // This deadline covers the whole way to the server's CONNECT answer, not just the opening
        // of the transport. The weak pointer keeps the timer from prolonging the client's life.
        self->connectDeadline_.async_wait([weak = std::weak_ptr(self)](boost::system::error_code error) {
            auto client = weak.lock();
            if (!error && client && !client->socketConnected_) client->end("timeout");
        });
        asio::co_spawn(
            self->strand_, [self, auth = std::move(auth)]() mutable { return self->open(std::move(auth)); },
            runtime::loggedDetached("Socket.IO open"));
    });
}

awaitable<void> Client::open(bj::object auth) {
    auto target = parseTarget(url_, options_.path);
    if (!target) {
        end("invalid URL");
        co_return;
    }
    detail::Timeouts timeouts;
    try {
        std::shared_ptr<Transport> transport;
        if (options_.websocketOnly) {
            auto opened = co_await detail::openWebSocket(strand_, *target, tlsContext(), std::nullopt,
                                                         options_.compression, timeouts);
            transport = std::move(opened.transport);
            // While the WebSocket opens it is not yet in transport_, so a teardown in that time
            // cannot close it; it is closed here instead.
            if (phase_ != Phase::opening) {
                transport->close();
                co_return;
            }
            if (handlers_.websocketUpgrade) handlers_.websocketUpgrade(one(std::move(opened.responseHeaders)));
        } else {
            transport = detail::makePolling(strand_, *target, tlsContext(), timeouts);
        }
        // Stored before the first receive, so that the connect deadline or disconnect() can close
        // the transport while the handshake is awaited.
        transport_ = transport;
        auto first = co_await transport->receive();
        if (phase_ != Phase::opening) co_return;
        // The first batch must begin with a valid open packet. An empty batch, another packet type
        // or undecodable data all leave `info` empty and end the connection below.
        auto packet = first.empty() ? std::nullopt : EnginePacket::decode(first.front());
        auto info = packet && packet->type == EngineType::open ? OpenInfo::decode(packet->data) : std::nullopt;
        if (!info) throw TransportError("server sent no valid engine handshake");
        // The phase must change before the calls below: armPingDeadline() and flush() do nothing
        // unless it is open. The ping times must likewise be set before the deadline is armed.
        phase_ = Phase::open;
        engineSid_ = info->sid;
        pingIntervalMs_ = info->pingIntervalMs;
        pingTimeoutMs_ = info->pingTimeoutMs;
        transport->setSid(info->sid);
        armPingDeadline();
        sendEngine(messagePacket(SocketPacket{SocketType::connect, "/", std::nullopt, bj::value(std::move(auth))}.encode()));
        // The first batch may hold more than the handshake. With three packets, the second and
        // third are handled here, before the read loop can deliver later ones, so their order is
        // kept.
        for (std::size_t i = 1; i < first.size(); ++i) onEnginePacket(first[i]);
        spawnReadLoop(transport);
        bool canUpgrade = std::find(info->upgrades.begin(), info->upgrades.end(), "websocket") != info->upgrades.end();
        if (!transport->isWebSocket() && canUpgrade)
            asio::co_spawn(strand_, [self = shared_from_this()] { return self->upgrade(); }, runtime::loggedDetached("Socket.IO upgrade"));
    } catch (const TransportError& error) {
        end(error.what());
    } catch (const boost::system::system_error& error) {
        end("transport error: " + error.code().message());
    }
}

void Client::spawnReadLoop(std::shared_ptr<Transport> transport) {
    // The coroutine holds the client, so a connected client stays alive even when its owner lets
    // go of it; disconnect() or a loss of the connection ends the loop.
    asio::co_spawn(
        strand_, [self = shared_from_this(), transport] { return self->readLoop(transport); }, runtime::loggedDetached("Socket.IO read loop"));
}

awaitable<void> Client::readLoop(std::shared_ptr<Transport> transport) {
    try {
        while (phase_ == Phase::open && transport == transport_) {
            if (!transport->isWebSocket()) {
                // An upgrade lets the current poll finish but allows no new one. polling_ is true
                // just while a poll is awaited, and waitUntilPollingIdle() relies on that.
                if (pollingPaused_) break;
                polling_ = true;
            }
            auto packets = co_await transport->receive();
            polling_ = false;
            // What a replaced transport still delivers is dropped, which is why upgrade() drains
            // polling before it swaps.
            if (transport != transport_) break;
            for (const auto& packet : packets) {
                if (phase_ != Phase::open) break;
                onEnginePacket(packet);
            }
        }
    } catch (const TransportError& error) {
        polling_ = false;
        // An error from a transport that was replaced or already torn down is expected and must
        // not end the current connection.
        if (transport == transport_ && phase_ == Phase::open) end(error.what());
    }
    notifyIdle();
}

void Client::onEnginePacket(std::string_view text) {
    auto packet = EnginePacket::decode(text);
    if (!packet) return;
    // Any packet that decodes counts as a sign of life, not just a ping.
    armPingDeadline();
    switch (packet->type) {
    case EngineType::ping:
        sendEngine(EnginePacket{EngineType::pong, packet->data}.encode());
        break;
    case EngineType::message:
        onSocketPacket(packet->data);
        break;
    case EngineType::close:
        end("transport close");
        break;
    default:
        break;
    }
}

void Client::onSocketPacket(std::string_view text) {
    auto packet = SocketPacket::decode(text);
    if (!packet || packet->nsp != "/") return;
    switch (packet->type) {
    case SocketType::connect: {
        if (socketConnected_) return;
        // Set before the waiting packets are sent, and both happen in one strand handler, so an
        // event emitted later cannot overtake those in beforeConnect_.
        socketConnected_ = true;
        connectDeadline_.cancel();
        std::optional<std::string> sid;
        if (packet->data && packet->data->is_object()) {
            if (const auto* value = packet->data->get_object().if_contains("sid"); value && value->is_string())
                sid = std::string(value->get_string());
        }
        status("connected");
        if (handlers_.connected) handlers_.connected(sid);
        while (!beforeConnect_.empty() && phase_ == Phase::open) {
            sendEngine(messagePacket(std::move(beforeConnect_.front())));
            beforeConnect_.pop_front();
        }
        break;
    }
    case SocketType::connectError: {
        auto handler = handlers_.error;
        auto payload = packet->data ? *packet->data : bj::value(nullptr);
        // The handlers are cleared first, so nothing else reaches them during the teardown.
        // Pending acks are answered by teardown() and therefore hear of the end before the error
        // handler does.
        handlers_ = {};
        teardown();
        if (handler) handler(one(std::move(payload)));
        break;
    }
    case SocketType::disconnect:
        end("io server disconnect");
        break;
    case SocketType::event:
        if (packet->data && packet->data->is_array()) onEvent(std::move(packet->data->get_array()), packet->id);
        break;
    case SocketType::ack: {
        if (!packet->id) return;
        auto found = acks_.find(*packet->id);
        if (found == acks_.end()) return;
        auto pending = found->second;
        // Erased before the callback runs, so each ack is answered once: a timeout handler that
        // was already queued finds no entry and returns.
        acks_.erase(found);
        pending->timer.cancel();
        bj::array values;
        if (packet->data && packet->data->is_array()) values = std::move(packet->data->get_array());
        pending->callback(std::move(values));
        break;
    }
    default:
        break;  // binary packets are not supported
    }
}

void Client::onEvent(bj::array data, std::optional<std::uint64_t> id) {
    // An event is an array that begins with its name; ["chat", 1, 2] calls the handler with "chat"
    // and [1, 2]. Anything else is dropped.
    if (data.empty() || !data.front().is_string()) return;
    std::string name(data.front().get_string());
    data.erase(data.begin());
    Ack ack;
    if (id) {
        auto state = std::make_shared<Ack::State>();
        // The application may keep an Ack for long, so it holds the client weakly. The answer is
        // posted to the strand because respond() may run on any thread, and it is dropped when the
        // connection has ended by then.
        state->send = [weak = weak_from_this(), ackId = *id](bj::array values) {
            auto client = weak.lock();
            if (!client) return;
            asio::post(client->strand_, [client, ackId, values = std::move(values)]() mutable {
                if (client->phase_ != Phase::open || !client->socketConnected_) return;
                client->sendSocket(SocketPacket{SocketType::ack, "/", ackId, bj::value(std::move(values))}.encode());
            });
        };
        ack = Ack(std::move(state));
    }
    if (handlers_.event) handlers_.event(name, std::move(data), std::move(ack));
}

void Client::emit(std::string event, bj::array args) {
    emitWithAck(std::move(event), std::move(args), {}, nullptr);
}

void Client::emitWithAck(std::string event, bj::array args, std::chrono::milliseconds timeout, AckCallback onAck) {
    asio::post(strand_, [self = shared_from_this(), event = std::move(event), args = std::move(args), timeout,
                         onAck = std::move(onAck)]() mutable {
        // Before connect() and after the end nothing is queued; the callback gets "NO ACK" at
        // once. While the connection is opening, the packet goes on and sendSocket() keeps it.
        if (self->phase_ == Phase::closed || self->phase_ == Phase::idle) {
            if (onAck) onAck(one("NO ACK"));
            return;
        }
        args.insert(args.begin(), bj::value(event));
        SocketPacket packet{SocketType::event, "/", std::nullopt, bj::value(std::move(args))};
        if (onAck) {
            auto id = self->nextAckId_++;
            packet.id = id;
            auto pending = std::make_shared<PendingAck>(PendingAck{std::move(onAck), asio::steady_timer(self->strand_)});
            // The time runs from the emit, so a wait in beforeConnect_ counts against it. When it
            // expires the callback gets "NO ACK", but the packet is not withdrawn, and a late
            // answer finds no entry and is ignored.
            pending->timer.expires_after(timeout);
            pending->timer.async_wait([weak = std::weak_ptr(self), id](boost::system::error_code error) {
                auto client = weak.lock();
                if (error || !client) return;
                auto found = client->acks_.find(id);
                if (found == client->acks_.end()) return;
                auto expired = found->second;
                client->acks_.erase(found);
                expired->callback(one("NO ACK"));
            });
            self->acks_.emplace(id, std::move(pending));
        }
        self->sendSocket(packet.encode());
    });
}

void Client::sendSocket(std::string packet) {
    // The server must accept CONNECT before it takes events, so these wait in a queue apart from
    // outbox_, which carries the CONNECT packet itself.
    if (!socketConnected_) {
        beforeConnect_.push_back(std::move(packet));
        return;
    }
    sendEngine(messagePacket(std::move(packet)));
}

void Client::sendEngine(std::string packet) {
    outbox_.push_back(std::move(packet));
    flush();
}

void Client::flush() {
    // These checks keep a single write loop running. A packet that cannot go yet stays in outbox_,
    // so whoever lifts the obstacle must call flush() again, as upgrade() does after clearing
    // pollingPaused_.
    if (writing_ || pollingPaused_ || outbox_.empty() || !transport_ || phase_ != Phase::open) return;
    writing_ = true;
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->writeLoop(); }, runtime::loggedDetached("Socket.IO write loop"));
}

awaitable<void> Client::writeLoop() {
    auto transport = transport_;
    try {
        while (!outbox_.empty() && !pollingPaused_ && phase_ == Phase::open && transport == transport_) {
            // Takes the whole queue as one batch. If three packets are queued while a send is
            // awaited, the next round sends those three together, in order.
            std::vector<std::string> batch(std::make_move_iterator(outbox_.begin()),
                                           std::make_move_iterator(outbox_.end()));
            outbox_.clear();
            co_await transport->send(std::move(batch));
        }
    } catch (const TransportError& error) {
        writing_ = false;
        if (transport == transport_ && phase_ == Phase::open) end(error.what());
        notifyIdle();
        co_return;
    }
    writing_ = false;
    notifyIdle();
    // The loop may have stopped because the transport was swapped while packets were queued; this
    // starts a new loop on the current transport.
    flush();
}

void Client::notifyIdle() {
    // idle_ serves as a condition variable: its waits never expire, and cancelling wakes the
    // waiters, which then test their condition again. So the flags must be changed before this
    // call.
    idle_.cancel();
}

// A transport takes one write at a time; the guard's close ends a write that hangs.
awaitable<void> Client::waitUntilWriteDone() {
    while (writing_) {
        idle_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await idle_.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
}

awaitable<void> Client::waitUntilPollingIdle() {
    // Also stops once the phase is no longer open, so the caller must check the phase afterwards.
    while ((polling_ || writing_) && phase_ == Phase::open) {
        idle_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await idle_.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
}

// Probes a WebSocket beside the polling transport; when the server answers the
// probe, polling is paused and drained, and the WebSocket takes over.
awaitable<void> Client::upgrade() {
    // open() has already parsed the same URL and path and would have ended the connection on
    // failure, so the result is not tested again.
    auto target = parseTarget(url_, options_.path);
    try {
        auto opened = co_await detail::openWebSocket(strand_, *target, tlsContext(), engineSid_,
                                                     options_.compression, detail::Timeouts{});
        auto ws = opened.transport;
        if (phase_ != Phase::open) {
            ws->close();
            co_return;
        }
        // Kept in a member so that teardown() can close the probe while this coroutine waits on
        // it.
        probe_ = ws;
        std::vector<std::string> probe{EnginePacket{EngineType::ping, "probe"}.encode()};
        co_await ws->send(std::move(probe));
        auto reply = co_await ws->receive();
        if (phase_ != Phase::open || reply.size() != 1 || reply.front() != EnginePacket{EngineType::pong, "probe"}.encode()) {
            ws->close();
            probe_.reset();
            co_return;
        }
        // From here flush() starts no write and the read loop no poll. Packets emitted meanwhile
        // gather in outbox_ and go out over the WebSocket after the swap.
        pollingPaused_ = true;
        co_await waitUntilPollingIdle();
        if (phase_ != Phase::open) co_return;
        std::vector<std::string> upgradePacket{EnginePacket{EngineType::upgrade, ""}.encode()};
        co_await ws->send(std::move(upgradePacket));
        if (phase_ != Phase::open || !transport_) co_return;
        // The swap comes after the upgrade packet is sent, so nothing from outbox_ can reach the
        // WebSocket ahead of it.
        auto old = std::exchange(transport_, ws);
        probe_.reset();
        pollingPaused_ = false;
        old->close();
        if (handlers_.websocketUpgrade) handlers_.websocketUpgrade(one(std::move(opened.responseHeaders)));
        spawnReadLoop(ws);
        flush();
    } catch (const TransportError&) {
        // The upgrade failed: stay on long-polling.
        if (probe_) probe_->close();
        probe_.reset();
        // Polling was paused only if the probe had been answered. The old read loop has then
        // already ended, so a new one is needed; without the pause it is still running and must
        // not be doubled.
        if (pollingPaused_) {
            pollingPaused_ = false;
            if (transport_ && phase_ == Phase::open) spawnReadLoop(transport_);
            flush();
        }
    }
}

void Client::armPingDeadline() {
    if (phase_ != Phase::open) return;
    // Setting a new expiry cancels the previous wait, whose handler then sees an error and does
    // nothing. With an interval of 25000 ms and a timeout of 20000 ms, 45 seconds without a packet
    // end the connection.
    pingDeadline_.expires_after(std::chrono::milliseconds(pingIntervalMs_ + pingTimeoutMs_));
    pingDeadline_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        auto client = weak.lock();
        if (!error && client && client->phase_ == Phase::open) client->end("ping timeout");
    });
}

void Client::status(const char* text) {
    if (handlers_.statusChange) handlers_.statusChange(one(text));
}

// The connection ended on its own: a refusal before CONNECT was accepted is an
// error, a loss afterwards a disconnect.
void Client::end(std::string reason) {
    // Several paths can report the same loss, such as both loops and a timer; only the first one
    // is told to the handlers.
    if (phase_ == Phase::closed) return;
    bool wasConnected = socketConnected_;
    // Moved out before teardown() because that runs ack callbacks; by then the client is closed
    // and can call no handler a second time.
    auto handlers = std::move(handlers_);
    handlers_ = {};
    teardown();
    if (handlers.statusChange) handlers.statusChange(one("disconnected"));
    if (wasConnected) {
        if (handlers.disconnected) handlers.disconnected(one(bj::value(reason)));
    } else if (handlers.error) {
        handlers.error(one(bj::value(reason)));
    }
}

void Client::teardown() {
    // Set first, so that coroutines woken by the cancels and closes below see a closed client and
    // stop without reporting an error.
    phase_ = Phase::closed;
    socketConnected_ = false;
    pingDeadline_.cancel();
    connectDeadline_.cancel();
    idle_.cancel();
    if (probe_) probe_->close();
    probe_.reset();
    if (transport_) transport_->close();
    transport_.reset();
    outbox_.clear();
    beforeConnect_.clear();
    answerPendingAcks();
}

void Client::answerPendingAcks() {
    // Moved to a local map, so the loop does not depend on acks_ while foreign callbacks run. Each
    // callback still waiting is called with "NO ACK", so none is left without an answer.
    auto pending = std::move(acks_);
    acks_.clear();
    for (auto& [id, ack] : pending) {
        ack->timer.cancel();
        ack->callback(one("NO ACK"));
    }
}

void Client::disconnect() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->phase_ == Phase::closed) return;
        bool wasOpen = self->phase_ == Phase::open;
        bool wasConnected = self->socketConnected_;
        auto handlers = std::move(self->handlers_);
        self->handlers_ = {};
        // Here the handlers hear of the end before teardown() answers the pending acks; in end()
        // it is the other way round.
        if (handlers.statusChange) handlers.statusChange(one("disconnected"));
        if (wasConnected && handlers.disconnected) handlers.disconnected(one("io client disconnect"));
        // Before the handshake is done there is no one to say goodbye to, and during the switch to
        // a WebSocket polling takes no new writes. Both cases close at once and drop what is
        // queued.
        if (!wasOpen || self->pollingPaused_) {
            self->teardown();
            return;
        }
        // What was emitted before goes first; then say goodbye on the wire,
        // bounded in time, and close.
        std::vector<std::string> goodbye(std::make_move_iterator(self->outbox_.begin()),
                                         std::make_move_iterator(self->outbox_.end()));
        if (wasConnected) goodbye.push_back(messagePacket(SocketPacket{SocketType::disconnect, "/", std::nullopt, std::nullopt}.encode()));
        goodbye.push_back(EnginePacket{EngineType::close, ""}.encode());
        auto transport = self->transport_;
        self->outbox_.clear();
        // Taken out of the member before teardown(), which would otherwise close the transport
        // that the goodbye still needs.
        self->transport_.reset();
        self->teardown();
        asio::co_spawn(self->strand_,
                       [self, transport, goodbye = std::move(goodbye)]() mutable -> awaitable<void> {
                           // The one second covers the wait for a running write, the goodbye and
                           // the shutdown together.
                           asio::steady_timer guard(self->strand_, std::chrono::seconds(1));
                           guard.async_wait([transport](boost::system::error_code error) {
                               if (!error) transport->close();
                           });
                           try {
                               // The write loop may still be inside a send. It stops after that
                               // batch because the phase is closed, and its notifyIdle() wakes
                               // this wait.
                               co_await self->waitUntilWriteDone();
                               co_await transport->send(std::move(goodbye));
                               co_await transport->shutdown();
                           } catch (const TransportError&) {
                           }
                           transport->close();
                           guard.cancel();
                       },
                       runtime::loggedDetached("Socket.IO transport shutdown"));
    });
}

}  // namespace korvalinth::socketio
