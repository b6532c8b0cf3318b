/*
 * Adapts a SocketClient to the SignalConnection interface, so the session can drive it through
 * virtual calls. Connecting hands back the client's event stream; sends and disconnects go
 * straight to the one client it owns.
 */
#pragma once

#include "signalling/SignalSession.h"
#include "signalling/SocketClient.h"

namespace korvalinth {

// The signalling session's own SocketClient, connected with the default options.
class SocketClientConnection : public SignalConnection {
public:
    explicit SocketClientConnection(const asio::any_io_executor& pool) : client_(pool) {}

    awaitable<EventStream> connect(boost::urls::url url, std::string token) override {
        std::string text(url.buffer());
        co_return co_await client_.connect(std::move(text), std::move(token));
    }
    awaitable<void> disconnect() override { return client_.disconnect(); }
    // A JSON value can always be copied into a JSON value, so this takes the sending branch of
    // SocketClient::emit, not the one that drops the payload.
    awaitable<void> emit(std::string event, boost::json::value payload) override {
        co_await client_.emit(std::move(event), payload);
    }
    awaitable<boost::json::array> emitWithAck(std::string event, boost::json::value payload,
                                              double timeoutSeconds) override {
        co_return co_await client_.emitWithAck(std::move(event), payload, timeoutSeconds);
    }

private:
    signalling::SocketClient client_;
};

}  // namespace korvalinth
