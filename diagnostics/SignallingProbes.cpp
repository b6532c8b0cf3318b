/*
 * Probes a signalling server over two separate socket connections and turns what comes back into
 * diagnostic results. Each probe opens its own client, waits for the stream's first event, takes
 * the elapsed time and only then hands the client to a detached disconnect. The static functions
 * in between are pure mappings from an event, an error text or a duration to a result, so they can
 * be checked without a server. The authenticated probe goes on to time an acknowledged message on
 * the same connection once the server has accepted the token.
 */
#include "diagnostics/NetworkDiagnosticsService.h"

#include "platform/runtime/TaskFailures.h"
#include "platform/runtime/Timing.h"
#include "signalling/ConnectErrorText.h"

#include <algorithm>
#include <cctype>

namespace korvalinth::diagnostics {

using signalling::SocketClient;
using Event = SocketClient::ServerEvent;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lowerCased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// A negative wait becomes zero; 0.25 becomes 250 ms in the steady clock's own ticks.
std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, value)));
}

// Null means either no event or an event of another kind, so callers test the event itself to tell
// these apart. The pointer refers into `event` and is valid only as long as that is.
const std::string* connectErrorText(const std::optional<Event>& event) {
    if (!event) return nullptr;
    const auto* error = std::get_if<Event::ConnectError>(&event->value);
    return error ? &error->message : nullptr;
}

}  // namespace

awaitable<std::optional<Event>> NetworkDiagnosticsService::firstEvent(SocketClient::EventStream stream,
                                                                      double timeoutSeconds) {
    std::optional<Event> event;
    try {
        auto read = [stream] { return stream.next(); };
        // A time-out is swallowed below and leaves `event` empty, the same answer as a stream that
        // ends early. Other exceptions pass through to the caller.
        event = co_await runtime::withTimeout(seconds(timeoutSeconds), read);
    } catch (const runtime::TimeoutError&) {
    }
    co_return event;
}

std::string NetworkDiagnosticsService::authFailureCode(std::string_view errorText) {
    // The first marker matches in its exact case, the phrase in any case: "No token provided" is
    // lowered first and gives auth_missing_token. Text that matches none of the markers falls
    // through to auth_token_rejected.
    if (contains(errorText, "missing_token") || contains(lowerCased(errorText), "no token provided"))
        return "auth_missing_token";
    if (contains(errorText, "legacy_disabled") || contains(errorText, "unsupported_alg")) return "auth_mode_unsupported";
    return "auth_token_rejected";
}

DiagnosticResult NetworkDiagnosticsService::transportResult(const std::optional<Event>& event,
                                                            std::int64_t durationMs) {
    auto result = [durationMs](DiagnosticStatus status, std::optional<std::string> code, std::string message) {
        return DiagnosticResult{"signal.transport", status, durationMs, std::move(code), std::move(message)};
    };
    // No event covers both the time-out and a stream that ended, and both are worded as a
    // time-out.
    if (!event) return result(DiagnosticStatus::fail, "transport_unreachable", "Socket.IO connection timed out.");
    // The probe sends an empty token, so being let in is the odd outcome: the transport works, but
    // the server did not ask for a token. Hence a warning rather than a pass.
    if (std::holds_alternative<Event::Connected>(event->value))
        return result(DiagnosticStatus::warning, std::nullopt, "Socket connected without token unexpectedly.");
    if (const auto* error = connectErrorText(event)) {
        // Here a refusal is the good case: a server that turns down the empty token has been
        // reached and has answered. Any other connect error fails with its own text as the
        // message.
        if (signalling::isAuthRejection(*error))
            return result(DiagnosticStatus::pass, std::nullopt, "Socket.IO transport reachable.");
        return result(DiagnosticStatus::fail, "transport_unreachable", *error);
    }
    return result(DiagnosticStatus::fail, "transport_unreachable", "Unexpected socket event.");
}

// Meant for a first event other than Connected; given a Connected event, it would report it as
// unexpected.
DiagnosticResult NetworkDiagnosticsService::authFailure(const std::optional<Event>& event, std::int64_t durationMs) {
    auto result = [durationMs](std::string code, std::string message) {
        return DiagnosticResult{"signal.auth", DiagnosticStatus::fail, durationMs, std::move(code), std::move(message)};
    };
    if (const auto* error = connectErrorText(event)) return result(authFailureCode(*error), *error);
    if (!event) return result("transport_unreachable", "Authenticated socket connection timed out.");
    return result("auth_token_rejected", "Unexpected socket event.");
}

DiagnosticResult NetworkDiagnosticsService::roundTripResult(std::int64_t roundTripMs) {
    // The limit itself already counts as slow: 299 ms passes, 300 ms gives a warning. The measured
    // time is kept as the duration in both cases.
    return {"signal.rtt", roundTripMs >= slowRoundTripMs ? DiagnosticStatus::warning : DiagnosticStatus::pass,
            roundTripMs, std::nullopt, "check-self ack received."};
}

NetworkDiagnosticsService::AuthProbe NetworkDiagnosticsService::skippedAuthProbe() {
    return {{"signal.auth", DiagnosticStatus::skipped, std::nullopt, std::nullopt,
             "Sign in before testing Signal authentication."},
            DiagnosticResult{"signal.rtt", DiagnosticStatus::skipped, std::nullopt, std::nullopt,
                             "Signal RTT requires a signed-in host token."},
            std::nullopt};
}

// Disconnects in a detached coroutine, so the probe can return its result without waiting. The
// lambda owns the client, which keeps it alive until the disconnect has finished.
void NetworkDiagnosticsService::tearDown(asio::any_io_executor main, std::shared_ptr<SocketClient> client) {
    auto disconnect = [client = std::move(client)]() -> awaitable<void> { co_await client->disconnect(); };
    asio::co_spawn(main, std::move(disconnect), runtime::loggedDetached("diagnostics disconnect"));
}

awaitable<DiagnosticResult> NetworkDiagnosticsService::probeTransport(std::optional<boost::urls::url> server) {
    if (!server)
        co_return DiagnosticResult{"signal.transport", DiagnosticStatus::skipped, std::nullopt, std::nullopt,
                                   "No Signal server selected."};
    const auto start = clock_.now();
    auto client = std::make_shared<SocketClient>(env_.pool);
    auto stream = co_await client->connect(std::string(server->buffer()), "", true, true, std::string(socketPath));
    const auto event = co_await firstEvent(stream, transportWaitSeconds);
    // Taken before the teardown, so the duration covers connecting and waiting for the first event
    // but not disconnecting.
    const auto durationMs = elapsedMs(start, clock_.now());
    tearDown(co_await asio::this_coro::executor, std::move(client));
    co_return transportResult(event, durationMs);
}

awaitable<NetworkDiagnosticsService::AuthProbe> NetworkDiagnosticsService::probeAuth(boost::urls::url server,
                                                                                     std::string token) {
    const auto start = clock_.now();
    auto client = std::make_shared<SocketClient>(env_.pool);
    auto stream = co_await client->connect(std::string(server.buffer()), std::move(token), true, true,
                                           std::string(socketPath));
    const auto event = co_await firstEvent(stream, authWaitSeconds);
    const auto connectMs = elapsedMs(start, clock_.now());
    const auto main = co_await asio::this_coro::executor;
    // Without a Connected event there is no session to send on, so the round trip is left out
    // altogether and both optional fields stay empty.
    if (!event || !std::holds_alternative<Event::Connected>(event->value)) {
        tearDown(main, std::move(client));
        co_return AuthProbe{authFailure(event, connectMs), std::nullopt, std::nullopt};
    }

    const DiagnosticResult accepted{"signal.auth", DiagnosticStatus::pass, connectMs, std::nullopt,
                                    "Host token accepted by Signal."};
    // The round trip has its own start: a connect of 400 ms followed by an ack after 50 ms reports
    // 400 for "signal.auth" and 50 for "signal.rtt".
    const auto roundTripStart = clock_.now();
    std::optional<std::string> failure;
    try {
        co_await client->emitWithAck("check-self", checkSelfAckSeconds);
    } catch (const std::exception& error) {
        // Only the text is kept here, so that a failed ack still reaches the time measurement and
        // the teardown below.
        failure = error.what();
    }
    const auto roundTripMs = elapsedMs(roundTripStart, clock_.now());
    tearDown(main, std::move(client));
    // A failed ack does not undo the accepted token: "signal.auth" stays passed. The time waited
    // goes into the failed result, while the probe's roundTripMs stays empty because no round trip
    // was completed.
    if (failure) {
        co_return AuthProbe{accepted, DiagnosticResult{"signal.rtt", DiagnosticStatus::fail, roundTripMs,
                                                       "ack_timeout", *failure},
                            std::nullopt};
    }
    co_return AuthProbe{accepted, roundTripResult(roundTripMs), roundTripMs};
}

}  // namespace korvalinth::diagnostics
