#pragma once

// The checks of one diagnostics run, each an operation of this object: name
// resolution, the health request with its clock comparison, the proxy states,
// the two signalling probes and the ICE configuration request. Every check
// ends in results, never in an error. Called and resumed on the main thread.

#include "core/device/DeviceInfo.h"
#include "core/http/HTTPClient.h"
#include "core/http/UrlSession.h"
#include "core/settings/SettingsState.h"
#include "core/state/RoomState.h"
#include "diagnostics/DiagnosticReport.h"
#include "diagnostics/DiagnosticsClock.h"
#include "platform/runtime/Serial.h"
#include "platform/webrtc/IceGatherer.h"
#include "signalling/RoomMessages.h"
#include "signalling/ServerManager.h"
#include "signalling/SignalSession.h"
#include "signalling/SocketClient.h"

#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalinth::diagnostics {

// What the checks use of the application.
struct DiagnosticsEnvironment {
    asio::any_io_executor pool;
    HTTPClient& httpClient;
    SettingsState& settings;
    ServerManager& serverManager;
    TokenSource& tokens;  // the sign-in service's current host token
    RoomState& room;
    const DeviceInfo& deviceInfo;
    webrtc::IceGathererFactory& iceGatherers;
};

class NetworkDiagnosticsService {
public:
    using ServerEvent = signalling::SocketClient::ServerEvent;

    static constexpr double healthTimeoutSeconds = 3.0;
    static constexpr double maxClockSkewSeconds = 120.0;
    static constexpr double transportWaitSeconds = 5.0;
    static constexpr double authWaitSeconds = 8.0;
    static constexpr double checkSelfAckSeconds = 5.0;
    static constexpr std::int64_t slowRoundTripMs = 300;
    static constexpr const char* socketPath = "/socket.io/";
    static constexpr double pathTimeoutSeconds = 2.0;
    static constexpr double gatheringTimeoutSeconds = 10.0;

    NetworkDiagnosticsService(DiagnosticsEnvironment env, http::UrlSession& urlSession,
                              DiagnosticsClock& clock = DiagnosticsClock::system());

    // Every check once, in order, each waiting for the one before; never
    // fails. Changes no state of its own and logs nothing, unless a check
    // throws: the report then ends with that check failed (stoppedCheck) and
    // one error line says why.
    awaitable<NetworkDiagnosticReport> run();
    static DiagnosticResult stoppedCheck(std::string id);

    // The host part of a server URL as the resolver takes it (an IPv6
    // literal without its brackets); nothing without a host.
    static std::optional<std::string> hostName(const boost::urls::url& server);

    // ---- name resolution ----
    // `id` skipped without a host; pass when it resolves, else fail `failureCode`.
    awaitable<DiagnosticResult> checkDNS(std::optional<std::string> host, std::string id, std::string failureCode);
    // Whether the system resolver finds an address (stream sockets, any family);
    // the lookup runs on the resolver's own thread.
    awaitable<bool> resolve(std::string host);

    // ---- health and clock ----
    // "net.https", then "net.clock" for a 2xx answer whose "Date" header parses.
    awaitable<std::vector<DiagnosticResult>> checkHealth(boost::urls::url server);

    // ---- proxies ----
    static std::string systemProxyStatus();
    static std::string appProxyStatus(const SettingsState& settings);

    // ---- signalling probes ----
    struct AuthProbe {
        DiagnosticResult auth;
        std::optional<DiagnosticResult> rtt;
        std::optional<std::int64_t> roundTripMs;
    };
    // "signal.transport": connects with the empty token and expects a rejection.
    awaitable<DiagnosticResult> probeTransport(std::optional<boost::urls::url> server);
    // "signal.auth" and, once connected, "signal.rtt" from a "check-self" round trip.
    awaitable<AuthProbe> probeAuth(boost::urls::url server, std::string token);
    // The results the run uses instead of probeAuth without a server or a token.
    static AuthProbe skippedAuthProbe();

    // The stream's first event; nothing after `timeoutSeconds` or when the stream ends first.
    static awaitable<std::optional<ServerEvent>> firstEvent(signalling::SocketClient::EventStream stream,
                                                            double timeoutSeconds);
    static std::string authFailureCode(std::string_view errorText);
    // How a first event (or none) becomes "signal.transport", and "signal.auth"
    // when the authenticated connect did not succeed.
    static DiagnosticResult transportResult(const std::optional<ServerEvent>& event, std::int64_t durationMs);
    static DiagnosticResult authFailure(const std::optional<ServerEvent>& event, std::int64_t durationMs);
    // "signal.rtt" for a round trip that took `roundTripMs`.
    static DiagnosticResult roundTripResult(std::int64_t roundTripMs);

    // ---- ICE configuration ----
    struct IceConfig {
        DiagnosticResult result;
        std::vector<signalling::IceServerConfig> servers;  // empty unless the result passed
    };
    awaitable<IceConfig> fetchIceConfig(boost::urls::url server, std::string token);
    static IceConfig skippedIceConfig();
    // The distinct host names of the list's TURN and STUN URLs, sorted.
    static std::vector<std::string> turnHosts(const std::vector<signalling::IceServerConfig>& servers);
    // One "net.dns.turn.<position>" result per host of turnHosts, in order.
    awaitable<std::vector<DiagnosticResult>> checkTurnHosts(std::vector<signalling::IceServerConfig> servers);
    // "ice.gathering" from the gathering probe's status, duration and number of
    // distinct candidate types; and its form when no probe ran.
    static DiagnosticResult gatheringResult(DiagnosticStatus probeStatus, std::optional<std::int64_t> durationMs,
                                            std::size_t candidateTypeCount);
    static DiagnosticResult skippedGathering();

private:
    struct RunFacts;
    awaitable<void> runChecks(RunFacts& facts);
    NetworkDiagnosticReport assembleReport(RunFacts facts);
    awaitable<std::optional<http::HttpResponse>> sendHealthRequest(boost::urls::url server);
    static void tearDown(asio::any_io_executor main, std::shared_ptr<signalling::SocketClient> client);

    DiagnosticsEnvironment env_;
    http::UrlSession& urlSession_;
    DiagnosticsClock& clock_;
    runtime::SerialExecutor serial_;
};

}  // namespace korvalinth::diagnostics
