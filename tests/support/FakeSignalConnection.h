#pragma once

// Test doubles of what SignalSession talks to: the sign-in service's tokens and
// the Socket.IO connection, which records what is sent and answers requests
// with acknowledgements through `answer`.

#include "platform/runtime/Timing.h"
#include "signalling/SignalSession.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvalinth::testing {

struct FakeTokens : TokenSource {
    std::optional<std::string> token = "host-token";
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds refreshDelay{0};
    std::atomic<int> refreshes{0};
    std::atomic<int> refreshesDone{0};
    std::atomic<int> asked{0};
    std::atomic<bool> unreachable{false};  // the console cannot be reached for a refresh

    awaitable<std::optional<std::string>> accessToken() override {
        ++asked;
        if (delay.count() > 0) co_await runtime::sleepFor(delay);
        if (unreachable) throw std::runtime_error("token refresh failed: console unreachable");
        co_return token;
    }
    awaitable<void> forceRefresh() override {
        ++refreshes;
        if (refreshDelay.count() > 0) co_await runtime::sleepFor(refreshDelay);
        ++refreshesDone;
    }
};

struct FakeConnection : SignalConnection {
    using Answer = std::function<boost::json::array(const std::string&, const boost::json::value&)>;
    using EventValue = decltype(signalling::SocketClient::ServerEvent::value);

    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> connects;    // url, token
    std::vector<std::pair<std::string, boost::json::value>> sent;  // event, payload
    std::optional<EventStream> stream;                             // the current connection's
    // The acknowledgement of a request; it may throw to fail the request.
    Answer answer = [](auto&, auto&) { return boost::json::array{boost::json::object{{"status", "success"}}}; };
    // How long each acknowledgement takes.
    std::chrono::milliseconds ackDelay{0};
    std::atomic<int> disconnects{0};
    // The first event of each new connection, if any; it may throw to fail the connect.
    std::function<std::optional<EventValue>()> greet = [] { return std::nullopt; };

    awaitable<EventStream> connect(boost::urls::url server, std::string token) override {
        std::lock_guard lock(mutex);
        if (stream) stream->finish();
        connects.emplace_back(std::string(server.buffer()), token);
        stream.reset();
        auto first = greet();
        stream.emplace();
        if (first) stream->push(signalling::SocketClient::ServerEvent{std::move(*first)});
        co_return *stream;
    }
    awaitable<void> disconnect() override {
        std::lock_guard lock(mutex);
        ++disconnects;
        if (stream) stream->finish();
        stream.reset();
        co_return;
    }
    awaitable<void> emit(std::string event, boost::json::value payload) override {
        std::lock_guard lock(mutex);
        sent.emplace_back(std::move(event), std::move(payload));
        co_return;
    }
    awaitable<boost::json::array> emitWithAck(std::string event, boost::json::value payload, double) override {
        Answer reply;
        {
            std::lock_guard lock(mutex);
            sent.emplace_back(event, payload);
            reply = answer;
        }
        if (ackDelay.count() > 0) co_await runtime::sleepFor(ackDelay);
        co_return reply(event, payload);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return connects.size();
    }
    // The payloads sent so far under `event`.
    std::vector<boost::json::value> sentAs(const std::string& event) {
        std::lock_guard lock(mutex);
        std::vector<boost::json::value> payloads;
        for (const auto& [name, payload] : sent)
            if (name == event) payloads.push_back(payload);
        return payloads;
    }
    void push(EventValue value) {
        std::lock_guard lock(mutex);
        stream->push(signalling::SocketClient::ServerEvent{std::move(value)});
    }
};

}  // namespace korvalinth::testing
