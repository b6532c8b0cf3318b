// One diagnostics run: the checks in their fixed order, the skips that a
// missing server, token or ICE server list causes, and the report.

#include "diagnostics/IceGatheringProbe.h"
#include "diagnostics/NetworkDiagnosticsService.h"
#include "diagnostics/NetworkPathCapture.h"

#include "core/logging/AppLogger.h"
#include "platform/runtime/LogText.h"

namespace korvalinth::diagnostics {

// The run's working values that reach the report.
struct NetworkDiagnosticsService::RunFacts {
    std::vector<DiagnosticResult> results;
    NetworkPathSnapshot path;
    // Stays empty when no server could be chosen; the later checks test it before dereferencing
    // it.
    std::optional<boost::urls::url> server;
    std::optional<std::string> token;
    // Both statuses start as skipped, so a run that ends early reports an unreached check as
    // skipped.
    DiagnosticStatus transport = DiagnosticStatus::skipped;
    DiagnosticStatus auth = DiagnosticStatus::skipped;
    std::optional<std::int64_t> roundTripMs;
    // Counts server entries, not their URLs: one entry with three URLs counts as 1.
    std::size_t iceServersReceived = 0;
    // Empty when the probe did not run or did not return; the report's ICE section then keeps its
    // defaults.
    std::optional<IceGatheringSummary> gathering;
    std::string currentCheck;  // the id of the check under way
};

namespace {

// Takes the items by value and moves them out of that copy. A temporary is moved in; a named
// vector such as summary.results is copied and stays intact for its owner.
template <class Items>
void append(std::vector<DiagnosticResult>& results, Items items) {
    results.insert(results.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

}  // namespace

// The facts live in this coroutine's frame and runChecks fills them by reference. Results gathered
// before an exception therefore survive it and still reach the report.
awaitable<NetworkDiagnosticReport> NetworkDiagnosticsService::run() {
    RunFacts facts;
    std::optional<std::string> stopped;
    try {
        co_await runChecks(facts);
    } catch (const std::exception& error) {
        stopped = error.what();
    } catch (...) {
        stopped = "unknown error";
    }
    if (stopped) {
        // A check that throws is a fault of this program, not of the network:
        // the report ends there, says which check it was, and the log says why.
        AppLogger::shared().error("NetworkDiagnosticsService.run: " + facts.currentCheck +
                                      " stopped: " + runtime::logText(*stopped),
                                  AppLogger::Category::general);
        facts.results.push_back(stoppedCheck(facts.currentCheck));
    }
    // Runs after the stopped check is added and before the facts are moved away, so each result
    // message passes through reportMessage whichever way the run ended. The checks received copies
    // of the token, so it is still here to be taken out.
    for (auto& result : facts.results) {
        if (result.message) result.message = reportMessage(*result.message, facts.token.value_or(""));
    }
    co_return assembleReport(std::move(facts));
}

// The text is fixed; the exception's own words go only to the log.
DiagnosticResult NetworkDiagnosticsService::stoppedCheck(std::string id) {
    return {std::move(id), DiagnosticStatus::fail, std::nullopt, "internal_error",
            "The check stopped on an unexpected error."};
}

// Set currentCheck before the work it names: if that work throws, run() uses the value as the id
// of the failed result. The order of push_back calls is the order of results in the report.
awaitable<void> NetworkDiagnosticsService::runChecks(RunFacts& facts) {
    auto& results = facts.results;

    facts.currentCheck = "net.path";
    facts.path = co_await NetworkPathCapture::capture(env_.pool, pathTimeoutSeconds);
    results.push_back(facts.path.result());

    facts.currentCheck = "net.https";
    // Read before the server choice, so a failure carries the time spent searching. On success
    // this time is dropped, and checkHealth measures its own request.
    const auto choiceStart = clock_.now();
    try {
        facts.server = co_await env_.serverManager.resolve(false);
    } catch (const std::exception&) {
        // Whatever the reason, the report says only that no server was reachable.
    }
    if (!facts.server) {
        results.push_back({"net.https", DiagnosticStatus::fail, elapsedMs(choiceStart, clock_.now()),
                           "health_unreachable", "No Signal server candidate is reachable."});
    } else {
        // A chosen server gets its name lookup reported before its health. With no server there is
        // no lookup result at all, only the failed net.https one.
        facts.currentCheck = "net.dns.signal";
        results.push_back(co_await checkDNS(hostName(*facts.server), "net.dns.signal", "signal_domain_unresolved"));
        facts.currentCheck = "net.https";
        append(results, co_await checkHealth(*facts.server));
    }

    // The token is fetched ahead of the transport check but belongs to the auth check, hence this
    // id here and again below.
    facts.currentCheck = "signal.auth";
    try {
        facts.token = co_await env_.tokens.accessToken();
    } catch (const std::exception&) {
        // No valid token can be had: the checks that need one are skipped.
    }

    facts.currentCheck = "signal.transport";
    auto transport = co_await probeTransport(facts.server);
    // The status is copied out before the result is moved into the list; the auth check below
    // keeps the same order.
    facts.transport = transport.status;
    results.push_back(std::move(transport));

    facts.currentCheck = "signal.auth";
    // Both the auth probe and the ICE fetch dereference server and token, so this flag guards
    // both.
    const bool authenticated = facts.server && facts.token;
    // No co_await inside a conditional expression: g++ 12 destroys its temporary twice.
    auto auth = skippedAuthProbe();
    if (authenticated) {
        auth = co_await probeAuth(*facts.server, *facts.token);
        facts.auth = auth.auth.status;
        facts.roundTripMs = auth.roundTripMs;
    }
    results.push_back(std::move(auth.auth));
    if (auth.rtt) results.push_back(std::move(*auth.rtt));

    facts.currentCheck = "ice.config";
    auto ice = skippedIceConfig();
    if (authenticated) ice = co_await fetchIceConfig(*facts.server, *facts.token);
    results.push_back(std::move(ice.result));
    facts.currentCheck = "net.dns.turn";
    // An empty server list yields no hosts and adds no results, so the skipped and failed fetches
    // need no branch here.
    append(results, co_await checkTurnHosts(ice.servers));
    facts.iceServersReceived = ice.servers.size();

    facts.currentCheck = "ice.gathering";
    if (!ice.servers.empty()) {
        IceGatheringProbe probe(env_.iceGatherers, env_.pool);
        auto summary = co_await probe.run(ice.servers, gatheringTimeoutSeconds);
        append(results, summary.results);
        // Must come before the move below, which would empty candidateTypes. The per-group results
        // come first, then this overall one.
        results.push_back(gatheringResult(summary.status, summary.durationMs, summary.candidateTypes.size()));
        facts.gathering = std::move(summary);
    } else {
        results.push_back(skippedGathering());
    }
}

NetworkDiagnosticReport NetworkDiagnosticsService::assembleReport(RunFacts facts) {
    NetworkDiagnosticReport report;
    // Read once the checks are over, so the date marks the end of the run, not its start.
    report.generatedAt = clock_.now();
    report.client = clientSection(env_.deviceInfo.appVersion(), env_.deviceInfo.appBuild(),
                                  env_.deviceInfo.osVersionString());
    // Filled by position, so the values must follow the member order of NetworkSection.
    // publicRegion is not given and stays absent.
    report.network = {facts.path.status, facts.path.interfaceType, facts.path.hasVpnLikeInterface,
                      systemProxyStatus(), appProxyStatus(env_.settings)};
    if (facts.server) report.signal.serverUrl = reportedServerUrl(facts.server->buffer());
    report.signal.transport = facts.transport;
    report.signal.auth = facts.auth;
    report.signal.rttMs = facts.roundTripMs;
    report.signal.iceServersReceived = static_cast<std::int64_t>(facts.iceServersReceived);
    // The source is named only when at least one server entry came back; otherwise the field is
    // left out of the JSON.
    if (facts.iceServersReceived > 0) report.ice.configSource = "get-turn-server";
    if (facts.gathering) {
        report.ice.gathering = facts.gathering->status;
        report.ice.durationMs = facts.gathering->durationMs;
        report.ice.candidateTypes = std::move(facts.gathering->candidateTypes);
        report.ice.relayProtocols = std::move(facts.gathering->relayProtocols);
        report.ice.warnings = std::move(facts.gathering->warnings);
    }
    report.session.inSession = env_.room.currentRoomId().has_value();
    report.results = std::move(facts.results);
    return report;
}

}  // namespace korvalinth::diagnostics
