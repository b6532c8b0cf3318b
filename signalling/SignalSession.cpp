#include "signalling/SignalSession.h"

#include "platform/runtime/LogText.h"
#include "platform/runtime/TaskFailures.h"
#include "signalling/ConnectErrorText.h"

namespace korvalinth {

namespace bj = boost::json;
using signalling::SocketAck;
using signalling::SocketClient;

namespace {
constexpr auto category = AppLogger::Category::signal;

// operation_aborted is the code Asio gives to a cancelled operation, so real network errors do not
// match.
bool isCancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// Called in a catch block: the text of a failure that ends a connection
// attempt. A cancellation is not one; it goes on to the caller.
std::string attemptFailure(const std::exception& e) {
    // A bare throw passes on the exception now being handled with its own type, so this works only
    // inside a catch block; elsewhere it would end the program.
    if (auto* system = dynamic_cast<const boost::system::system_error*>(&e); system && isCancellation(*system)) throw;
    return e.what();
}

}  // namespace

// The collaborators taken by reference are not owned, so they must outlive the session and its
// running tasks.
SignalSession::SignalSession(Collaborators c)
    : serial_(c.pool),
      main_(c.main),
      serverManager_(c.serverManager),
      tokens_(c.tokens),
      connection_(c.connection),
      socketState_(c.socketState),
      room_(c.room),
      logger_(c.logger),
      wait_(std::move(c.wait)),
      backoff_(std::move(c.random)) {}

awaitable<void> SignalSession::start() {
    return serial_.run([this] { return startBody(); });
}

awaitable<void> SignalSession::stop() {
    return serial_.run([this] { return stopBody(); });
}

awaitable<void> SignalSession::reconnect(std::string reason) {
    auto body = [this, reason = std::move(reason)]() -> awaitable<void> {
        logger_.info("SignalSession.reconnect: " + reason, category);
        co_await stopBody();
        if (auto callback = onConnectionLost_) co_await callback();
        co_await serverManager_.clearCache();
        co_await startBody();
    };
    return serial_.run(std::move(body));
}

awaitable<SignalSession::Phase> SignalSession::phase() {
    auto body = [this]() -> awaitable<Phase> { co_return phase_; };
    return serial_.run(std::move(body));
}

awaitable<void> SignalSession::setOnConnected(OnConnected callback) { return assign(onConnected_, std::move(callback)); }

awaitable<void> SignalSession::setOnReadyToLink(OnReadyToLink callback) { return assign(onReadyToLink_, std::move(callback)); }

awaitable<void> SignalSession::setOnRoomMessage(OnRoomMessage callback) { return assign(onRoomMessage_, std::move(callback)); }

awaitable<void> SignalSession::setOnConnectionLost(OnConnectionLost callback) {
    return assign(onConnectionLost_, std::move(callback));
}

awaitable<void> SignalSession::startBody() {
    if (phase_.kind != PhaseKind::idle) co_return;
    cancelRetry();
    phase_ = {PhaseKind::connecting, {}};
    const auto generation = generation_;
    logger_.info("SignalSession.start", category);

    std::optional<std::string> token;
    std::optional<std::string> tokenFailure;  // the sign-in service could not give one, e.g. its refresh failed
    try {
        token = co_await tokens_.accessToken();
    } catch (const std::exception& e) {
        tokenFailure = attemptFailure(e);
    }
    if (!isCurrent(generation)) co_return;
    if (tokenFailure) {
        co_await failStart(std::move(*tokenFailure), generation);
        co_return;
    }
    if (!token) {
        logger_.info("not signed in; host session requires login, skip connect", category);
        backoff_.reset();
        refreshedThisOutage_ = false;
        std::function<void(SocketState&)> change = [](SocketState& s) {
            s.setIsConnected(false);
            s.setConnectionError(std::nullopt);
            s.setRetryCount(0);
        };
        co_await onSocket(std::move(change));
        if (isCurrent(generation)) phase_ = {};
        co_return;
    }

    std::optional<boost::urls::url> server;
    std::string failure;
    try {
        server = co_await serverManager_.resolve();
    } catch (const boost::system::system_error& e) {
        // A choice cancelled by clearCache belongs to a start that a newer one replaces.
        if (!isCancellation(e)) throw;
        if (isCurrent(generation)) phase_ = {};
        co_return;
    } catch (const ServerManager::Failure& e) {
        failure = e.what();
    }
    if (!isCurrent(generation)) co_return;
    if (!server) {
        co_await failStart(std::move(failure), generation);
        co_return;
    }

    logger_.info("signal handshake with host token", category);
    std::function<void(SocketState&)> change = [text = std::string(server->buffer())](SocketState& s) {
        s.setServerURL(text);
        s.setConnectionError(std::nullopt);
    };
    co_await onSocket(std::move(change));
    if (!isCurrent(generation)) co_return;
    joiningRoom_.reset();
    std::optional<SignalConnection::EventStream> stream;
    try {
        stream = co_await connection_.connect(*server, std::move(*token));
    } catch (const std::exception& e) {
        failure = attemptFailure(e);
    }
    if (!stream) {
        co_await failStart(std::move(failure), generation);
        co_return;
    }
    auto read = [this, stream = *stream]() { return readEvents(stream); };
    eventTask_.start("SignalSession event loop", serial_.executor(), std::move(read));
}

awaitable<void> SignalSession::failStart(std::string failure, std::uint64_t generation) {
    logger_.error("SignalSession.start failed: " + failure, category);
    std::function<void(SocketState&)> change = [failure](SocketState& s) {
        s.setConnectionError(failure);
        s.setIsConnected(false);
    };
    co_await onSocket(std::move(change));
    // The phase stays connecting while the retry is set up, so a start from outside is dropped
    // meanwhile; going idle at the end lets the next startBody through. After a stop, neither the
    // retry nor the phase is this start's business.
    if (!isCurrent(generation)) co_return;
    co_await scheduleRetry();
    if (isCurrent(generation)) phase_ = {};
}

awaitable<void> SignalSession::scheduleRetry() {
    cancelRetry();
    const auto ticket = retryTicket_;
    const auto attempt = backoff_.next();
    logger_.info("reconnect attempt " + std::to_string(attempt.number) + " in " +
                     std::to_string(attempt.delay.count()) + " ms",
                 category);
    std::function<void(SocketState&)> count = [number = attempt.number](SocketState& s) {
        s.setRetryCount(number);
    };
    co_await onSocket(std::move(count));
    if (ticket != retryTicket_) co_return;  // a start, stop or connection came first
    auto wait = [this, ticket, delay = attempt.delay]() { return waitForRetry(ticket, delay); };
    retryTask_.start("SignalSession retry wait", serial_.executor(), std::move(wait));
}

awaitable<void> SignalSession::waitForRetry(std::uint64_t ticket, std::chrono::milliseconds delay) {
    co_await wait_(delay);
    // The attempt runs apart from this task: the start it makes cancels the task.
    auto attempt = [this, ticket]() { return retry(ticket); };
    asio::co_spawn(serial_.executor(), std::move(attempt), runtime::loggedDetached("SignalSession retry"));
}

awaitable<void> SignalSession::retry(std::uint64_t ticket) {
    // Cancelling the wait cannot recall an attempt that was already spawned, so the ticket is
    // checked once more here.
    if (ticket != retryTicket_) co_return;
    // A connection error leaves the phase at connecting; that connection is over.
    if (phase_.kind == PhaseKind::connecting) phase_ = {};
    co_await startBody();
}

awaitable<void> SignalSession::refreshThenRetry(std::uint64_t generation) {
    // A failed refresh is swallowed, since the next start asks for a token again and reports its
    // own failure. No ticket exists during the refresh, so a stop is noticed through the
    // generation instead.
    try {
        co_await tokens_.forceRefresh();
    } catch (const std::exception&) {
    }
    if (isCurrent(generation)) co_await scheduleRetry();
}

void SignalSession::cancelRetry() {
    // Raising the ticket covers what cancelling the task cannot reach: a wait that is already
    // over, or a scheduleRetry still suspended before its task begins.
    ++retryTicket_;
    retryTask_.cancel();
}

awaitable<void> SignalSession::stopBody() {
    ++generation_;
    cancelRetry();
    refreshedThisOutage_ = false;
    phase_ = {PhaseKind::shuttingDown, {}};
    eventTask_.cancel();
    co_await connection_.disconnect();
    std::function<void(SocketState&)> change = [](SocketState& s) { s.setIsConnected(false); };
    co_await onSocket(std::move(change));
    phase_ = {};
}

// Each event is handled to its end, callback included, before the next is taken, so a slow
// callback holds back the events behind it. The loop ends when next yields nothing.
awaitable<void> SignalSession::readEvents(SignalConnection::EventStream stream) {
    while (auto event = co_await stream.next()) co_await handleEvent(std::move(*event));
}

awaitable<void> SignalSession::handleEvent(SocketClient::ServerEvent event) {
    using E = SocketClient::ServerEvent;
    if (auto* e = std::get_if<E::Connected>(&event.value)) {
        logger_.info("socket connected sid=" + e->socketID.value_or("?"), category);
        phase_ = {PhaseKind::connected, {}};
        cancelRetry();
        backoff_.reset();
        refreshedThisOutage_ = false;
        std::function<void(SocketState&)> change = [](SocketState& s) {
            s.setIsConnected(true);
            s.setConnectionError(std::nullopt);
            s.setRetryCount(0);
            s.setLastConnectedAt(std::chrono::system_clock::now());
        };
        co_await onSocket(std::move(change));
        if (auto callback = onConnected_) co_await callback();
    } else if (auto* e = std::get_if<E::Disconnected>(&event.value)) {
        logger_.warning("socket disconnected reason=" + e->reason, category);
        const auto generation = generation_;
        std::function<void(SocketState&)> change = [](SocketState& s) { s.setIsConnected(false); };
        co_await onSocket(std::move(change));
        if (!isCurrent(generation)) co_return;
        phase_ = {};
        co_await scheduleRetry();
        if (auto callback = onConnectionLost_) co_await callback();
    } else if (auto* e = std::get_if<E::ConnectError>(&event.value)) {
        logger_.error("socket connect error: " + e->message, category);
        const auto generation = generation_;
        std::function<void(SocketState&)> change = [text = e->message](SocketState& s) {
            s.setConnectionError(text);
        };
        co_await onSocket(std::move(change));
        if (!isCurrent(generation)) co_return;
        // The token may be the cause: when the server says so, and once per
        // outage when it does not. A plain network failure needs no new token.
        if (signalling::isAuthRejection(e->message) || !refreshedThisOutage_) {
            refreshedThisOutage_ = true;
            auto refresh = [this, generation]() { return refreshThenRetry(generation); };
            asio::co_spawn(serial_.executor(), std::move(refresh), runtime::loggedDetached("SignalSession token refresh"));
        } else {
            co_await scheduleRetry();
        }
    } else if (auto* e = std::get_if<E::JoinRoomSuccess>(&event.value)) {
        if (e->roomId != joiningRoom_) {
            logger_.debug("join-room-success for a room not joined here, dropped: roomId=" + e->roomId, category);
            co_return;
        }
        logger_.info("join-room-success roomId=" + e->roomId, category);
        phase_ = {PhaseKind::inSession, e->roomId};
        std::function<void(RoomState&)> change = [id = e->roomId](RoomState& r) { r.setCurrentRoomId(id); };
        co_await onRoom(std::move(change));
    } else if (auto* e = std::get_if<E::RoomMessage>(&event.value)) {
        auto type = e->envelope.kind.jsonObject()["type"];
        logger_.debug("room-message room=" + runtime::logText(e->envelope.room) +
                          " kind=" + runtime::logText(type.is_string() ? std::string_view(type.get_string()) : ""),
                      category);
        if (auto callback = onRoomMessage_) co_await callback(std::move(e->envelope));
    } else if (auto* e = std::get_if<E::RoomUsers>(&event.value)) {
        logger_.debug("room-users room=" + e->payload.room + " count=" + std::to_string(e->payload.count), category);
    } else if (auto* e = std::get_if<E::ReadyToLink>(&event.value)) {
        logger_.info("ready-to-link from=" + runtime::logText(e->payload.from), category);
        if (auto callback = onReadyToLink_) {
            co_await callback(std::move(e->payload), std::move(e->ack));
        } else {
            e->ack.respondError(std::nullopt, "RTC layer not ready");
        }
    }
}

SocketAck SignalSession::parseAck(const bj::array& values) {
    // Only the first value counts, and later ones are ignored. An empty array, or a first value
    // that is not an object, throws: [] gives "Malformed ack: []".
    if (!values.empty() && values.front().is_object()) return SocketAck::fromJson(values.front());
    throw SignalError::malformedAck(bj::serialize(values));
}

awaitable<SocketAck> SignalSession::request(std::string event, bj::value payload) {
    // A payload that is not an object is replaced by {}. An acknowledgement reporting an error is
    // returned like any other, so callers have to look at its status; joinRoom, by contrast,
    // throws.
    if (!payload.is_object()) payload = bj::object();
    auto values = co_await connection_.emitWithAck(std::move(event), std::move(payload), ackTimeoutSeconds);
    co_return parseAck(values);
}

awaitable<SocketAck> SignalSession::registerDevice(signalling::RegisterDevicePayload payload) {
    // request takes its arguments by value, so its coroutine does not refer back to the captures
    // of this lambda.
    auto body = [this, payload = std::move(payload)]() { return request("register-device", payload.toJson()); };
    return serial_.run(std::move(body));
}

awaitable<SocketAck> SignalSession::identifyDevice(signalling::DeviceIdentifyPayload payload) {
    auto body = [this, payload = std::move(payload)]() { return request("device-identify", payload.toJson()); };
    return serial_.run(std::move(body));
}

awaitable<SocketAck> SignalSession::updateAccessCode(std::string deviceId, std::string accessCode) {
    signalling::UpdateAccessCodePayload payload{std::move(deviceId), std::move(accessCode)};
    auto body = [this, payload = std::move(payload)]() { return request("update-access-code", payload.toJson()); };
    return serial_.run(std::move(body));
}

awaitable<void> SignalSession::joinRoom(std::string roomId) {
    auto body = [this, roomId = std::move(roomId)]() -> awaitable<void> {
        // Set before the request goes out, because join-room-success may arrive ahead of the
        // acknowledgement and would otherwise be dropped.
        joiningRoom_ = roomId;
        std::string event = "join-room";
        // The room id travels as a bare string, which rules out request: that would replace it
        // with {}.
        bj::value payload(roomId);
        auto values = co_await connection_.emitWithAck(std::move(event), std::move(payload), ackTimeoutSeconds);
        auto ack = parseAck(values);
        if (ack.status != signalling::AckStatus::success) {
            throw SignalError::joinRoomFailed(ack.message.value_or("unknown"));
        }
        phase_ = {PhaseKind::inSession, roomId};
        std::function<void(RoomState&)> change = [roomId](RoomState& r) {
            r.setCurrentRoomId(roomId);
            r.setSessionStartTime(std::chrono::system_clock::now());
        };
        co_await onRoom(std::move(change));
    };
    return serial_.run(std::move(body));
}

awaitable<void> SignalSession::sendRoomMessage(std::string roomId, signalling::RoomMessageKind kind) {
    auto body = [this, roomId = std::move(roomId), kind = std::move(kind)]() -> awaitable<void> {
        std::string event = "room-message";
        // For room "r1" this gives {"room":"r1","message":{...}}. It is sent without an
        // acknowledgement, so returning says nothing about delivery.
        bj::value payload = bj::object{{"room", roomId}, {"message", kind.jsonObject()}};
        co_await connection_.emit(std::move(event), std::move(payload));
    };
    return serial_.run(std::move(body));
}

awaitable<void> SignalSession::onSocket(std::function<void(SocketState&)> change) {
    // The change is made on the main executor and the caller resumes after it. That makes each use
    // a suspension point, which is why several callers check their generation or ticket again
    // afterwards.
    auto hop = [&state = socketState_, change = std::move(change)]() -> awaitable<void> {
        change(state);
        co_return;
    };
    co_await runtime::runOn(main_, std::move(hop));
}

awaitable<void> SignalSession::onRoom(std::function<void(RoomState&)> change) {
    auto hop = [&state = room_, change = std::move(change)]() -> awaitable<void> {
        change(state);
        co_return;
    };
    co_await runtime::runOn(main_, std::move(hop));
}

}  // namespace korvalinth
