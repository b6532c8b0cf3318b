#include "signalling/SignalSession.h"

namespace korvalinth {

namespace {
constexpr auto category = AppLogger::Category::signal;

bool isCancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }
}  // namespace

SignalSession::SignalSession(Collaborators c)
    : serial_(c.pool),
      main_(c.main),
      serverManager_(c.serverManager),
      tokens_(c.tokens),
      connection_(c.connection),
      socketState_(c.socketState),
      logger_(c.logger) {}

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
        co_await serverManager_.clearCache();
        co_await startBody();
    };
    return serial_.run(std::move(body));
}

awaitable<SignalSession::Phase> SignalSession::phase() {
    auto body = [this]() -> awaitable<Phase> { co_return phase_; };
    return serial_.run(std::move(body));
}

awaitable<void> SignalSession::startBody() {
    if (phase_.kind != PhaseKind::idle) co_return;
    phase_ = {PhaseKind::connecting, {}};
    const auto generation = generation_;
    logger_.info("SignalSession.start", category);

    auto token = co_await tokens_.accessToken();
    if (!isCurrent(generation)) co_return;
    if (!token) {
        logger_.info("not signed in; host session requires login, skip connect", category);
        std::function<void(SocketState&)> change = [](SocketState& s) {
            s.setIsConnected(false);
            s.setConnectionError(std::nullopt);
        };
        co_await onMain(std::move(change));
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
        logger_.error("SignalSession.start failed: " + failure, category);
        std::function<void(SocketState&)> change = [failure](SocketState& s) {
            s.setConnectionError(failure);
            s.setIsConnected(false);
        };
        co_await onMain(std::move(change));
        if (isCurrent(generation)) phase_ = {};
        co_return;
    }

    logger_.info("signal handshake with host token", category);
    std::function<void(SocketState&)> change = [text = std::string(server->buffer())](SocketState& s) {
        s.setServerURL(text);
        s.setConnectionError(std::nullopt);
    };
    co_await onMain(std::move(change));
    if (!isCurrent(generation)) co_return;
    co_await connection_.connect(*server, std::move(*token));
}

awaitable<void> SignalSession::stopBody() {
    ++generation_;
    phase_ = {PhaseKind::shuttingDown, {}};
    co_await connection_.disconnect();
    std::function<void(SocketState&)> change = [](SocketState& s) { s.setIsConnected(false); };
    co_await onMain(std::move(change));
    phase_ = {};
}

awaitable<void> SignalSession::handleConnected(std::optional<std::string> socketId) {
    auto body = [this, socketId = std::move(socketId)]() -> awaitable<void> {
        logger_.info("socket connected sid=" + socketId.value_or("?"), category);
        phase_ = {PhaseKind::connected, {}};
        std::function<void(SocketState&)> change = [](SocketState& s) {
            s.setIsConnected(true);
            s.setConnectionError(std::nullopt);
            s.setRetryCount(0);
            s.setLastConnectedAt(std::chrono::system_clock::now());
        };
        co_await onMain(std::move(change));
    };
    return serial_.run(std::move(body));
}

awaitable<void> SignalSession::handleDisconnected(std::string reason) {
    auto body = [this, reason = std::move(reason)]() -> awaitable<void> {
        logger_.warning("socket disconnected reason=" + reason, category);
        std::function<void(SocketState&)> change = [](SocketState& s) { s.setIsConnected(false); };
        co_await onMain(std::move(change));
        phase_ = {};
    };
    return serial_.run(std::move(body));
}

awaitable<void> SignalSession::handleConnectError(std::string text) {
    auto body = [this, text = std::move(text)]() -> awaitable<void> {
        logger_.error("socket connect error: " + text, category);
        std::function<void(SocketState&)> change = [text](SocketState& s) { s.setConnectionError(text); };
        co_await onMain(std::move(change));
        auto refresh = [this]() -> awaitable<void> {
            try {
                co_await tokens_.forceRefresh();
            } catch (const std::exception&) {
            }
        };
        asio::co_spawn(serial_.executor(), std::move(refresh), asio::detached);
    };
    return serial_.run(std::move(body));
}

awaitable<void> SignalSession::onMain(std::function<void(SocketState&)> change) {
    auto hop = [&state = socketState_, change = std::move(change)]() -> awaitable<void> {
        change(state);
        co_return;
    };
    co_await runtime::runOn(main_, std::move(hop));
}

}  // namespace korvalinth
