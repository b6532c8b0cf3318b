/*
 * Resolves host names, checks the server's health endpoint, compares the clocks and supplies the
 * default clock and the proxy texts. Lookups and the health request both go through serial_, while
 * their callers read the clock before and after, so time spent there counts in the durations. One
 * health response serves two checks: its status decides reachability and its Date header gives the
 * server's time. Ordinary network failures end up as results, not exceptions.
 */
#include "diagnostics/NetworkDiagnosticsService.h"

#include "diagnostics/HttpDate.h"
#include "diagnostics/SystemProxy.h"

#include <boost/system/system_error.hpp>

#include <cmath>

namespace korvalinth::diagnostics {

namespace {

class SystemClock final : public DiagnosticsClock {
public:
    Date now() override { return std::chrono::system_clock::now(); }
};

}  // namespace

DiagnosticsClock& DiagnosticsClock::system() {
    // Created on first use, with initialisation that is thread-safe in C++, and kept until the
    // program ends, so services can hold the reference.
    static SystemClock clock;
    return clock;
}

// The URL session and clock are held by reference and must outlive the service. serial_ reads the
// member env_, as the parameter has been moved from, so env_ has to be declared before serial_.
NetworkDiagnosticsService::NetworkDiagnosticsService(DiagnosticsEnvironment env, http::UrlSession& urlSession,
                                                     DiagnosticsClock& clock)
    : env_(std::move(env)), urlSession_(urlSession), clock_(clock), serial_(env_.pool) {}

// A URL without an authority gives nothing, which checkDNS reports as skipped. host_address()
// returns an IPv6 literal without brackets, as the resolver expects.
std::optional<std::string> NetworkDiagnosticsService::hostName(const boost::urls::url& server) {
    if (!server.has_authority()) return std::nullopt;
    return server.host_address();
}

awaitable<DiagnosticResult> NetworkDiagnosticsService::checkDNS(std::optional<std::string> host, std::string id,
                                                                std::string failureCode) {
    // Having no host is a skip, not a failure: no lookup was tried, so there is neither a duration
    // nor a code.
    if (!host || host->empty())
        co_return DiagnosticResult{std::move(id), DiagnosticStatus::skipped, std::nullopt, std::nullopt,
                                   "No host to resolve."};
    const auto start = clock_.now();
    const bool resolved = co_await resolve(*host);
    const auto durationMs = elapsedMs(start, clock_.now());
    if (resolved)
        co_return DiagnosticResult{std::move(id), DiagnosticStatus::pass, durationMs, std::nullopt,
                                   *host + " resolved."};
    co_return DiagnosticResult{std::move(id), DiagnosticStatus::fail, durationMs, std::move(failureCode),
                               *host + " could not be resolved."};
}

awaitable<bool> NetworkDiagnosticsService::resolve(std::string host) {
    // The closure owns the host, so the name stays valid while the lookup is suspended.
    auto lookup = [host = std::move(host)]() -> awaitable<bool> {
        asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
        boost::system::error_code error;
        // redirect_error turns a failed lookup into a value, so an unknown name gives false
        // instead of throwing. The addresses are not used, and the empty service name asks for no
        // port.
        co_await resolver.async_resolve(host, "", asio::ip::resolver_base::flags(),
                                        asio::redirect_error(use_awaitable, error));
        co_return !error;
    };
    co_return co_await serial_.run(std::move(lookup));
}

awaitable<std::optional<http::HttpResponse>> NetworkDiagnosticsService::sendHealthRequest(boost::urls::url server) {
    auto send = [this, server = std::move(server)]() -> awaitable<std::optional<http::HttpResponse>> {
        http::HttpRequest request;
        // HEAD asks for status and headers without a body, and nothing more is needed by
        // checkHealth.
        request.method = boost::beast::http::verb::head;
        request.url = http::appendingPathComponent(server, "health");
        request.timeout = std::chrono::milliseconds(static_cast<int>(healthTimeoutSeconds * 1000));
        co_return co_await urlSession_.send(std::move(request));
    };
    co_return co_await serial_.run(std::move(send));
}

awaitable<std::vector<DiagnosticResult>> NetworkDiagnosticsService::checkHealth(boost::urls::url server) {
    const auto start = clock_.now();
    std::optional<http::HttpResponse> response;
    std::optional<std::string> failure;
    try {
        response = co_await sendHealthRequest(std::move(server));
    } catch (const boost::system::system_error& error) {
        failure = error.code().message();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    const auto durationMs = elapsedMs(start, clock_.now());

    // Builds each net.https result with the same duration, which was fixed before the response is
    // examined.
    auto https = [durationMs](DiagnosticStatus status, std::optional<std::string> code, std::string message) {
        return DiagnosticResult{"net.https", status, durationMs, std::move(code), std::move(message)};
    };
    if (failure) co_return std::vector{https(DiagnosticStatus::fail, "health_unreachable", *failure)};
    // No exception but no response either: this case needs its own text, and the check must stand
    // before response is dereferenced.
    if (!response) co_return std::vector{https(DiagnosticStatus::fail, "health_unreachable", "Invalid health response.")};
    // Only 200 to 299 passes: 204 is reachable, while 301 or 503 fails and ends the check without
    // a clock comparison.
    if (response->status < 200 || response->status > 299) {
        co_return std::vector{https(DiagnosticStatus::fail, "health_unreachable",
                                    "Signal health returned HTTP " + std::to_string(response->status) + ".")};
    }
    std::vector results{https(DiagnosticStatus::pass, std::nullopt, "Signal health endpoint reachable.")};

    const auto dateHeader = response->header("Date");
    const auto serverDate = dateHeader ? parseHttpDate(*dateHeader) : std::nullopt;
    // A missing or unreadable Date header leaves out net.clock altogether; the health pass stands
    // alone.
    if (!serverDate) co_return results;
    // The absolute value treats a fast and a slow local clock alike. The header has whole seconds
    // and the response took time to arrive, so small differences are expected.
    const double skew = std::abs(std::chrono::duration<double>(clock_.now() - *serverDate).count());
    // A difference equal to the limit still passes. Beyond it the result is a warning, and
    // net.https stays a pass.
    if (skew > maxClockSkewSeconds) {
        results.push_back({"net.clock", DiagnosticStatus::warning, std::nullopt, "clock_skew_exceeded",
                           "Local clock differs from server by more than 2 minutes."});
    } else {
        results.push_back({"net.clock", DiagnosticStatus::pass, std::nullopt, std::nullopt,
                           "Local clock is close to the Signal server clock."});
    }
    co_return results;
}

std::string NetworkDiagnosticsService::systemProxyStatus() {
    // The namespace qualifier is required: inside the class the plain name finds this member and
    // hides the free function. The same holds for appProxyStatus below.
    return diagnostics::systemProxyStatus(readSystemProxySettings());
}

std::string NetworkDiagnosticsService::appProxyStatus(const SettingsState& settings) {
    return diagnostics::appProxyStatus(settings.proxyEnabled(), settings.proxyServer());
}

}  // namespace korvalinth::diagnostics
