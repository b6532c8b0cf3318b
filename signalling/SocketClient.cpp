/*
 * Turns the callbacks of a Socket.IO client into a typed event stream, and its acknowledgements
 * into awaitable results. connect replaces any open socket, numbers the new one and returns its
 * stream; the handlers parse what arrives and post it to the serial executor, where the number is
 * checked before the event is pushed. Emits run on the same executor and use whichever socket is
 * current. This state sits in a shared Core rather than in the client object, so work already
 * queued can outlive the client.
 */
#include "signalling/SocketClient.h"

#include "core/logging/AppLogger.h"
#include "platform/socketio/Client.h"

#include <algorithm>
#include <charconv>
#include <chrono>

namespace korvalinth::signalling {

using Category = AppLogger::Category;
using Event = SocketClient::ServerEvent;

const char* text(SocketClient::SocketError error) noexcept {
    switch (error) {
    case SocketClient::SocketError::notConnected: return "notConnected";
    case SocketClient::SocketError::ackTimeout: return "ackTimeout";
    case SocketClient::SocketError::invalidPayload: return "invalidPayload";
    }
    // Reached only for a value outside the enumeration. As the switch has no default, compilers
    // can warn when a new enumerator lacks a case.
    return "";
}

SocketClient::Error::Error(SocketError error) : std::runtime_error(text(error)), error_(error) {}

void SocketClient::AckHandler::respondError(std::optional<std::string> code, const std::string& message) const {
    // The reply is one object in an array: respondError(std::nullopt, "busy") sends
    // [{"status":"error","message":"busy"}]. The code key is left out, not set to null, when there
    // is none.
    bj::object reply{{"status", "error"}, {"message", message}};
    if (code) reply["code"] = *code;
    respond(bj::array{std::move(reply)});
}

namespace {

std::string describeValue(const bj::value& value) {
    if (value.is_string()) return std::string(value.get_string());
    if (value.is_object()) {
        const auto& object = value.get_object();
        // A string under "message" stands for the whole object, and its other keys are not shown.
        if (const auto* message = object.if_contains("message"); message && message->is_string())
            return std::string(message->get_string());
        // Sorting makes the text independent of key order: {"b":1,"a":[true,"x"]} becomes
        // "a=[true, x], b=1".
        std::vector<std::string> entries;
        for (const auto& [key, item] : object) entries.push_back(std::string(key) + "=" + describeValue(item));
        std::sort(entries.begin(), entries.end());
        std::string out;
        for (const auto& entry : entries) out += (out.empty() ? "" : ", ") + entry;
        return out;
    }
    if (value.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : value.get_array()) {
            if (!first) out += ", ";
            out += describeValue(item);
            first = false;
        }
        return out + "]";
    }
    // std::to_chars gives the shortest text that reads back as the same number, 1.5 as "1.5",
    // where Boost.JSON would write an exponent. That form needs at most 24 characters, so the
    // buffer suffices.
    if (value.is_double()) {
        char buffer[32];
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value.get_double());
        if (error == std::errc()) return std::string(buffer, end);
    }
    return bj::serialize(value);
}

// Sends one event with an acknowledgement; the reply resumes the waiting
// coroutine on its own executor. The time-out answers "NO ACK".
struct InitiateAck {
    template <class Handler>
    void operator()(Handler handler, std::shared_ptr<socketio::Client> socket, std::string event, bj::array args,
                    std::chrono::milliseconds timeout) const {
        // The completion handler can only be moved, while a stored callback may need to be copied;
        // the shared pointer makes the lambda copyable. The handler is moved from when called, so
        // the reply must arrive exactly once: without one the coroutine would never resume.
        auto shared = std::make_shared<Handler>(std::move(handler));
        socket->emitWithAck(std::move(event), std::move(args), timeout, [shared](bj::array reply) {
            // The reply arrives wherever the Socket.IO client calls back. Posting to the handler's
            // associated executor keeps the coroutine from resuming inside that callback.
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex, [shared, reply = std::move(reply)]() mutable { std::move(*shared)(std::move(reply)); });
        });
    }
};
constexpr InitiateAck initiateAck{};

// The pointer refers into the array, so it is valid only while the array lives unchanged.
const bj::value* first(const bj::array& values) {
    return values.empty() ? nullptr : &values.front();
}

}  // namespace

std::string SocketClient::describe(const bj::array& values, const std::string& whenEmpty) {
    if (values.empty()) return whenEmpty;
    std::string out;
    // Values are joined with " | ", so ["a", 2] gives "a | 2". The separator depends on the text
    // so far, so a leading empty string leaves no mark: ["", "a"] gives "a".
    for (const auto& value : values) out += (out.empty() ? "" : " | ") + describeValue(value);
    return out;
}

// The state behind the serial executor. Handlers of the Socket.IO client hold
// it weakly and carry the number of the connection they were made for, so an
// event of a closed connection never reaches a later connection's stream.
struct SocketClient::Core : std::enable_shared_from_this<Core> {
    explicit Core(const asio::any_io_executor& pool) : pool(pool), serial(pool) {}

    asio::any_io_executor pool;
    runtime::SerialExecutor serial;
    std::shared_ptr<socketio::Client> socket;
    // Present while a connection is open. The reader holds a copy of this handle, and what is
    // pushed or finished here has to reach that copy.
    std::optional<EventStream> continuation;
    // Only ever goes up, and closing leaves it as it is; 0 means that no connection has been made
    // yet.
    std::uint64_t connection = 0;

    void closeConnection() {
        if (socket) socket->disconnect();
        // Finishing the stream lets a reader waiting in next come to its end. With the stream then
        // gone, late events of this connection are dropped even before a new number is given out.
        // With nothing open, the whole method does nothing.
        if (continuation) continuation->finish();
        continuation.reset();
        socket.reset();
    }

    // Hands one event to the stream of connection `number`, on the serial executor.
    static void deliver(const std::weak_ptr<Core>& weak, std::uint64_t number, Event event) {
        auto core = weak.lock();
        if (!core) return;
        asio::post(core->serial.executor(), [core, number, event = std::move(event)]() mutable {
            // Checked when the posted work runs, not when it is posted, because the connection may
            // change in between. An event of connection 1 that runs after connection 2 has opened
            // finds 1 != 2 and is dropped.
            if (core->connection == number && core->continuation) core->continuation->push(std::move(event));
        });
    }

    socketio::Handlers handlers(std::uint64_t number) {
        // Core owns the socket, which holds these handlers; a shared pointer in them would close a
        // cycle and keep both alive.
        std::weak_ptr<Core> weak = weak_from_this();
        socketio::Handlers h;
        h.connected = [weak, number](std::optional<std::string> sid) {
            deliver(weak, number, Event{Event::Connected{std::move(sid)}});
        };
        h.disconnected = [weak, number](bj::array values) {
            deliver(weak, number, Event{Event::Disconnected{describe(values, "unknown disconnect")}});
        };
        h.error = [weak, number](bj::array values) {
            deliver(weak, number, Event{Event::ConnectError{describe(values, "unknown socket error")}});
        };
        // This handler and the next only log, so they need neither the Core nor the connection
        // number.
        h.statusChange = [](bj::array values) {
            AppLogger::shared().debug("socket statusChange: " + describe(values, "unknown status"), Category::signal);
        };
        h.websocketUpgrade = [](bj::array values) {
            AppLogger::shared().debug("socket websocketUpgrade: " + describe(values, "no headers"), Category::signal);
        };
        h.event = [weak, number](const std::string& name, bj::array args, socketio::Ack ack) {
            onServerEvent(weak, number, name, args, std::move(ack));
        };
        return h;
    }

    static void onServerEvent(const std::weak_ptr<Core>& weak, std::uint64_t number, const std::string& name,
                              const bj::array& args, socketio::Ack ack) {
        // Only the first argument is read. Unknown event names are ignored, and the first three
        // events are dropped when it is missing or cannot be read; ready-to-link is answered
        // instead, since it carries an acknowledgement.
        const bj::value* item = first(args);
        if (name == "join-room-success") {
            if (!item) return;
            if (auto roomId = json::LenientReader(*item).get<std::string>("roomId"))
                deliver(weak, number, Event{Event::JoinRoomSuccess{std::move(*roomId)}});
        } else if (name == "room-message") {
            if (!item) return;
            if (auto envelope = RoomMessageEnvelope::read(*item))
                deliver(weak, number, Event{Event::RoomMessage{std::move(*envelope)}});
        } else if (name == "room-users") {
            if (!item) return;
            if (auto payload = RoomUsersPayload::read(*item))
                deliver(weak, number, Event{Event::RoomUsers{std::move(*payload)}});
        } else if (name == "ready-to-link") {
            AckHandler handler{[ack](bj::array values) { ack.respond(std::move(values)); }};
            auto payload = item ? ReadyToLinkPayload::read(*item) : std::nullopt;
            // When the payload is unreadable or the Core is gone, no reader will get the handler,
            // so the answer is sent here. Otherwise the handler travels with the event and its
            // receiver answers.
            if (!payload || weak.expired()) {
                handler.respond(bj::array{bj::object{{"status", "error"}, {"message", "malformed payload"}}});
                return;
            }
            deliver(weak, number, Event{Event::ReadyToLink{std::move(*payload), std::move(handler)}});
        }
    }
};

// handlers calls weak_from_this, which works only on an object owned by a shared pointer.
SocketClient::SocketClient(const asio::any_io_executor& pool) : core_(std::make_shared<Core>(pool)) {}

SocketClient::~SocketClient() {
    if (core_->socket) core_->socket->disconnect();
}

awaitable<SocketClient::EventStream> SocketClient::connect(std::string url, std::string token, bool websocketOnly,
                                                           bool newEngine, std::optional<std::string> path) {
    (void)newEngine;  // each connection has its own engine
    // Captures the shared Core instead of this, so the body stays valid if the client is destroyed
    // before it runs.
    return core_->serial.run([core = core_, url = std::move(url), token = std::move(token), websocketOnly,
                              path = std::move(path)]() -> awaitable<EventStream> {
        core->closeConnection();
        // The stream and the new number have to be in place before the socket connects, or its
        // first events would find no stream or carry the old number.
        core->continuation.emplace();
        socketio::ClientOptions options;
        options.compression = true;
        options.websocketOnly = websocketOnly;
        if (path) options.path = *path;
        auto number = ++core->connection;
        core->socket = socketio::Client::create(core->pool, url, std::move(options), core->handlers(number));
        core->socket->connect(bj::object{{"token", token}});
        // Returned before the handshake is over; success or failure follows as a Connected or
        // ConnectError event.
        co_return *core->continuation;
    });
}

awaitable<void> SocketClient::disconnect() {
    return core_->serial.run([core = core_]() -> awaitable<void> {
        core->closeConnection();
        co_return;
    });
}

void SocketClient::warnNotSendable(const char* prefix, const std::string& event, const std::string& typeName) {
    // The prefix brings the opening quote and this text the closing one: "socket emitWithAck('"
    // and "join" give "socket emitWithAck('join') payload ...".
    AppLogger::shared().warning(
        prefix + event + "') payload is not a kind of value the Socket.IO client can send: " + typeName,
        Category::signal);
}

awaitable<bj::array> SocketClient::refuseNotSendable(std::string event, std::string typeName) {
    warnNotSendable("socket emitWithAck('", event, typeName);
    throw Error(SocketError::invalidPayload);
    // Never reached, but co_return makes this function a coroutine, so the warning and the
    // exception come when the result is awaited, not at the call.
    co_return bj::array{};
}

awaitable<void> SocketClient::emitValue(std::string event, std::optional<bj::value> payload) {
    return core_->serial.run([core = core_, event = std::move(event), payload = std::move(payload)]() -> awaitable<void> {
        // Without a socket the event is dropped silently, whereas emitWithAckValue throws
        // notConnected because its caller expects a reply.
        if (!core->socket) co_return;
        bj::array args;
        // No payload sends the event without arguments; a payload holding JSON null sends one null
        // argument.
        if (payload) args.push_back(*payload);
        core->socket->emit(event, std::move(args));
    });
}

awaitable<bj::array> SocketClient::emitWithAckValue(std::string event, std::optional<bj::value> payload,
                                                    double timeoutSeconds) {
    return core_->serial.run([core = core_, event = std::move(event), payload = std::move(payload),
                              timeoutSeconds]() -> awaitable<bj::array> {
        if (!core->socket) throw Error(SocketError::notConnected);
        bj::array args;
        if (payload) args.push_back(*payload);
        // 5.0 seconds become 5000 ms and fractions of a millisecond are cut off. A negative or NaN
        // value becomes 0, as std::max then returns its first argument.
        auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, timeoutSeconds) * 1000.0));
        // The socket pointer is passed by value, so the client object survives a disconnect that
        // comes while the reply is awaited.
        bj::array values = co_await asio::async_initiate<decltype(use_awaitable), void(bj::array)>(
            initiateAck, use_awaitable, core->socket, event, std::move(args), timeout);
        // The time-out arrives as an ordinary reply, ["NO ACK"], and is turned into an exception
        // here so that callers do not take it for the server's answer.
        if (!values.empty() && values.front().is_string() && values.front().get_string() == "NO ACK")
            throw Error(SocketError::ackTimeout);
        co_return values;
    });
}

}  // namespace korvalinth::signalling
