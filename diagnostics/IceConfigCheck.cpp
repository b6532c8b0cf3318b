/*
 * Fetches the ICE server list, finds the host names in its URLs and looks each one up, and words
 * the overall gathering result. The fetch returns its result together with the servers, and an
 * empty list there tells the run that lookups and gathering have nothing to work on. Expected
 * failures become results with a code rather than exceptions.
 */
#include "diagnostics/NetworkDiagnosticsService.h"

#include "core/http/GetTurnServerRequest.h"
#include "signalling/Payloads.h"

#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <set>

namespace korvalinth::diagnostics {

using signalling::IceServerConfig;

namespace {

// The first piece of `text` between `separator`s that is not empty.
std::optional<std::string_view> firstPiece(std::string_view text, char separator) {
    // Empty pieces are stepped over: for ":a:b" and ':' the first round finds end 0, moves to 1
    // and returns "a". Empty text, or text of separators only, gives nothing. The bound includes
    // text.size(), where substr and find are still valid.
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto end = std::min(text.find(separator, at), text.size());
        if (end > at) return text.substr(at, end - at);
        at = end + 1;
    }
    return std::nullopt;
}

// The host of one STUN or TURN URL text, or nothing for another kind of text.
// User information ("turn:user:secret@host") is never the host, and an IPv6
// literal host ("turn://[::1]:3478") comes without its brackets, as the
// resolver takes it.
std::optional<std::string> hostOf(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed || !parsed->has_scheme()) return std::nullopt;
    std::string scheme(parsed->scheme());
    // Schemes are case-insensitive, so "TURN:" must match as well. The unsigned char parameter
    // matters because tolower is undefined for negative values.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "turn" && scheme != "turns" && scheme != "stun") return std::nullopt;
    // Only the form with "//" has an authority; in "turn:relay:3478" the parser sees everything
    // after the scheme as a path, which is taken apart by hand below.
    if (parsed->has_authority()) return parsed->host_address();
    // "turn:host:port?transport=udp": the host is the first piece after the scheme.
    auto afterScheme = text.substr(text.find(':') + 1);
    // Searches only before the '?', so an '@' in the query does not count.
    // "user:secret@relay:3478" has its last '@' at 11, so 12 characters go and "relay:3478"
    // remains.
    if (const auto userEnd = afterScheme.substr(0, afterScheme.find('?')).rfind('@'); userEnd != std::string_view::npos)
        afterScheme.remove_prefix(userEnd + 1);
    const auto hostAndPort = firstPiece(afterScheme, ':');
    if (!hostAndPort) return std::nullopt;
    // Needed when there is no port: "relay?transport=udp" has no ':' to cut at, so the query is
    // still attached and is removed here.
    const auto host = firstPiece(*hostAndPort, '?');
    if (!host) return std::nullopt;
    return std::string(*host);
}

}  // namespace

NetworkDiagnosticsService::IceConfig NetworkDiagnosticsService::skippedIceConfig() {
    return {{"ice.config", DiagnosticStatus::skipped, std::nullopt, std::nullopt,
             "ICE server fetch requires a signed-in host token."},
            {}};
}

// Server and token are taken by value because the coroutine suspends, and references to a caller's
// temporaries could dangle by then.
awaitable<NetworkDiagnosticsService::IceConfig> NetworkDiagnosticsService::fetchIceConfig(boost::urls::url server,
                                                                                         std::string token) {
    const auto start = clock_.now();
    std::optional<signalling::GetTurnServerResponse> response;
    std::string failure;
    try {
        response = co_await env_.httpClient.postJSON<signalling::GetTurnServerResponse>(
            http::appendingPathComponent(server, "api/get-turn-server"), GetTurnServerRequest{}, std::move(token));
    } catch (const boost::system::system_error& error) {
        failure = error.code().message();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    const auto durationMs = elapsedMs(start, clock_.now());

    if (!response)
        co_return IceConfig{{"ice.config", DiagnosticStatus::fail, durationMs, "ice_config_fetch_failed", failure}, {}};
    // A refusal, a missing list and an empty list are reported alike, since none leaves a server
    // to probe.
    if (!response->success || !response->iceServers || response->iceServers->empty()) {
        co_return IceConfig{{"ice.config", DiagnosticStatus::fail, durationMs, "ice_config_empty",
                             "Signal returned an empty ICE server list."},
                            {}};
    }
    auto servers = std::move(*response->iceServers);
    const auto message = "Received " + std::to_string(servers.size()) + " ICE server entries.";
    co_return IceConfig{{"ice.config", DiagnosticStatus::pass, durationMs, std::nullopt, message}, std::move(servers)};
}

std::vector<std::string> NetworkDiagnosticsService::turnHosts(const std::vector<IceServerConfig>& servers) {
    // The set drops repeated hosts, so one named by both a udp and a tcp URL is looked up once. It
    // also sorts them, which makes the order independent of the server's.
    std::set<std::string> hosts;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            if (auto host = hostOf(url)) hosts.insert(std::move(*host));
        }
    }
    return {hosts.begin(), hosts.end()};
}

awaitable<std::vector<DiagnosticResult>> NetworkDiagnosticsService::checkTurnHosts(
    std::vector<IceServerConfig> servers) {
    std::vector<DiagnosticResult> results;
    const auto hosts = turnHosts(servers);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        // Numbers start at 1 and follow the sorted order: hosts "b" and "a" give net.dns.turn.1
        // for "a" and net.dns.turn.2 for "b". Each lookup ends before the next begins.
        results.push_back(co_await checkDNS(hosts[i], "net.dns.turn." + std::to_string(i + 1), "turn_domain_unresolved"));
    }
    co_return results;
}

DiagnosticResult NetworkDiagnosticsService::gatheringResult(DiagnosticStatus probeStatus,
                                                            std::optional<std::int64_t> durationMs,
                                                            std::size_t candidateTypeCount) {
    // A skipped probe uses the standard skipped wording but keeps the time it took.
    if (probeStatus == DiagnosticStatus::skipped) {
        auto result = skippedGathering();
        result.durationMs = durationMs;
        return result;
    }
    const auto message = "ICE gathering completed with " + std::to_string(candidateTypeCount) + " candidate type(s).";
    // Only a failed probe carries a code; pass and warning leave it absent.
    const auto code = probeStatus == DiagnosticStatus::fail ? std::optional<std::string>("gathering_timeout") : std::nullopt;
    return {"ice.gathering", probeStatus, durationMs, code, message};
}

DiagnosticResult NetworkDiagnosticsService::skippedGathering() {
    return {"ice.gathering", DiagnosticStatus::skipped, std::nullopt, std::nullopt,
            "ICE gathering skipped because no ICE server configuration is available."};
}

}  // namespace korvalinth::diagnostics
