// Whole diagnostics runs against the local signalling server and coturn: the
// order of the results, the skips, and the report's fields.

#include "DiagnosticsFixture.h"

#include "support/HostToken.h"
#include "support/LoggedLines.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/TurnServer.h"

#include <QCoreApplication>

#include <algorithm>

namespace korvalinth::diagnostics {
namespace {

using namespace std::chrono_literals;
using testing::DiagnosticsFixture;
using Status = DiagnosticStatus;
using Report = NetworkDiagnosticReport;
namespace bj = boost::json;

std::vector<std::pair<std::string, Status>> statuses(const Report& report) {
    std::vector<std::pair<std::string, Status>> list;
    for (const auto& result : report.results) list.emplace_back(result.id, result.status);
    return list;
}

std::string listed(const Report& report) {
    std::string text;
    for (const auto& result : report.results)
        text += result.id + "=" + rawValue(result.status) + " " + result.code.value_or("") + " " +
                result.message.value_or("") + "\n";
    return text;
}

class DiagnosticsRun : public DiagnosticsFixture {
protected:
    // Rejections worded as the production server words them.
    DiagnosticsRun() : DiagnosticsFixture({"--auth-message", "Authentication error"}) {}

    Report runOnce() {
        return run([](NetworkDiagnosticsService& s) { return s.run(); });
    }

    // get-turn-server hands out coturn on all three transports.
    void handOutTurn(const korvalinth::testing::TurnServer& turn) {
        const auto plain = turn.address(turn.port());
        bj::array urls{"turn:" + plain + "?transport=udp", "turn:" + plain + "?transport=tcp",
                       "turns:" + turn.address(turn.tlsPort())};
        script("turn-answer",
               {{"status", 200},
                {"body",
                 {{"success", true},
                  {"ttl", 600},
                  {"iceServers",
                   bj::array{bj::object{{"urls", urls}, {"username", turn.username}, {"credential", turn.password}}}}}}});
    }
};

TEST_F(DiagnosticsRun, HealthyRunPassesEveryCheckAndFillsTheReport) {
    korvalinth::testing::TurnServer turn;
    handOutTurn(turn);
    tokens_.token = korvalinth::testing::hostToken();
    auto report = runOnce();
    auto list = statuses(report);
    // Inside the namespace nothing translates addresses: no server-reflexive candidate.
    const bool srflx = std::ranges::count(report.ice.candidateTypes, "srflx") == 1;
    std::vector<std::pair<std::string, Status>> expected{
        {"net.path", Status::pass},       {"net.dns.signal", Status::pass}, {"net.https", Status::pass},
        {"net.clock", Status::pass},      {"signal.transport", Status::pass}, {"signal.auth", Status::pass},
        {"signal.rtt", Status::pass},     {"ice.config", Status::pass},     {"net.dns.turn.1", Status::pass},
        {"ice.turn_udp", Status::pass},   {"ice.turn_tcp", Status::pass},   {"ice.turn_tls", Status::pass}};
    if (!srflx) expected.emplace_back("ice.srflx", Status::warning);
    expected.emplace_back("ice.gathering", Status::pass);
    EXPECT_EQ(list, expected) << listed(report);

    EXPECT_EQ(report.signal.serverUrl, serverUrl().buffer());
    EXPECT_EQ(report.signal.transport, Status::pass);
    EXPECT_EQ(report.signal.auth, Status::pass);
    EXPECT_TRUE(report.signal.rttMs.has_value());
    EXPECT_EQ(report.signal.iceServersReceived, 1);
    EXPECT_EQ(report.ice.configSource, "get-turn-server");
    EXPECT_EQ(report.ice.gathering, Status::pass);
    EXPECT_EQ(report.ice.relayProtocols, (std::vector<std::string>{"tcp", "tls", "udp"}));
    EXPECT_TRUE(report.ice.durationMs.has_value());
    EXPECT_EQ(report.network.pathStatus, "satisfied");
    EXPECT_EQ(report.network.appProxy, "disabled");
    EXPECT_FALSE(report.session.inSession);
    EXPECT_EQ(report.client.platform, "linux");
    EXPECT_EQ(report.client.osVersion, deviceInfo_.osVersionString());
    EXPECT_EQ(report.client.appVersion, deviceInfo_.appVersion());
    EXPECT_EQ(report.client.build, deviceInfo_.appBuild());
    EXPECT_NE(report.jsonData().find(korvalinth::testing::kTurnHost), std::string::npos);
    EXPECT_EQ(report.jsonData().find(turn.password), std::string::npos) << "the TURN credential stays out of the report";

    room_.setCurrentRoomId("room-1");
    auto second = runOnce();
    EXPECT_TRUE(second.session.inSession);
    EXPECT_NE(second.id, report.id);
}

TEST_F(DiagnosticsRun, StoppedSignallingServerSkipsEverythingAfterTheChoice) {
    useSignalServers({boost::urls::url("http://127.0.0.1:" + std::to_string(korvalinth::testing::freeTurnPort()))});
    tokens_.token = korvalinth::testing::hostToken();
    auto report = runOnce();
    EXPECT_EQ(statuses(report), (std::vector<std::pair<std::string, Status>>{
                                    {"net.path", Status::pass},
                                    {"net.https", Status::fail},
                                    {"signal.transport", Status::skipped},
                                    {"signal.auth", Status::skipped},
                                    {"signal.rtt", Status::skipped},
                                    {"ice.config", Status::skipped},
                                    {"ice.gathering", Status::skipped}}))
        << listed(report);
    EXPECT_EQ(report.results[1], (DiagnosticResult{"net.https", Status::fail, report.results[1].durationMs,
                                                   "health_unreachable", "No Signal server candidate is reachable."}));
    EXPECT_TRUE(report.results[1].durationMs.has_value());
    EXPECT_FALSE(report.signal.serverUrl);
    EXPECT_EQ(report.signal.transport, Status::skipped);
    EXPECT_EQ(report.signal.auth, Status::skipped);
    EXPECT_FALSE(report.signal.rttMs);
    EXPECT_EQ(report.signal.iceServersReceived, 0);
    EXPECT_FALSE(report.ice.configSource);
    EXPECT_EQ(report.ice.gathering, Status::skipped);
    EXPECT_FALSE(report.ice.durationMs);
}

TEST_F(DiagnosticsRun, RejectedTokenAndSignedOut) {
    tokens_.token = korvalinth::testing::hostToken("another-secret");
    auto rejected = runOnce();
    std::vector<std::pair<std::string, Status>> head{{"net.path", Status::pass},  {"net.dns.signal", Status::pass},
                                                     {"net.https", Status::pass}, {"net.clock", Status::pass},
                                                     {"signal.transport", Status::pass}};
    auto expected = head;
    expected.insert(expected.end(), {{"signal.auth", Status::fail}, {"ice.config", Status::pass},
                                     {"net.dns.turn.1", Status::pass}, {"ice.turn_udp", Status::warning},
                                     {"ice.turn_tcp", Status::skipped}, {"ice.turn_tls", Status::skipped},
                                     {"ice.srflx", Status::fail}, {"ice.gathering", Status::fail}});
    // The test server hands out its STUN-only default list whatever the token.
    EXPECT_EQ(statuses(rejected), expected) << listed(rejected);
    EXPECT_EQ(rejected.results[5].code, "auth_token_rejected");
    EXPECT_EQ(rejected.signal.auth, Status::fail);
    EXPECT_FALSE(rejected.signal.rttMs) << "no round trip without an authenticated connection";
    EXPECT_EQ(std::ranges::count_if(rejected.results, [](const auto& r) { return r.id == "signal.rtt"; }), 0);

    tokens_.token.reset();
    auto signedOut = runOnce();
    expected = head;
    expected.insert(expected.end(), {{"signal.auth", Status::skipped}, {"signal.rtt", Status::skipped},
                                     {"ice.config", Status::skipped}, {"ice.gathering", Status::skipped}});
    EXPECT_EQ(statuses(signedOut), expected) << listed(signedOut);
    EXPECT_EQ(signedOut.signal.auth, Status::skipped);
    EXPECT_EQ(signedOut.signal.transport, Status::pass);
}

TEST_F(DiagnosticsRun, ServerTextsStayOneShortLineWithoutTheToken) {
    const auto token = korvalinth::testing::hostToken();
    tokens_.token = token;
    script("auth", {{"mode", "reject"},
                    {"message", "Authentication error for " + token + "\n" + std::string(10000, 'x')}});
    const auto errorPage = "<!DOCTYPE html>\n<html><body>" + std::string(512 * 1024, 'p') + "</body></html>";
    script("turn-answer", {{"status", 502}, {"text", errorPage}});
    const auto report = runOnce();

    for (const auto& result : report.results) {
        const auto message = result.message.value_or("");
        EXPECT_LE(message.size(), kMaxMessageBytes) << result.id;
        EXPECT_EQ(message.find('\n'), std::string::npos) << result.id;
        EXPECT_EQ(message.find(token), std::string::npos) << result.id;
    }
    auto byId = [&](const std::string& id) {
        auto found = std::ranges::find_if(report.results, [&](const auto& r) { return r.id == id; });
        return found == report.results.end() ? DiagnosticResult{} : *found;
    };
    EXPECT_EQ(byId("signal.auth").message, "Authentication error for [redacted]\u2026");
    EXPECT_EQ(byId("ice.config").code, "ice_config_fetch_failed");
    EXPECT_EQ(byId("ice.config").message, "HTTP 502");
    EXPECT_LT(report.jsonData().size(), 16u * 1024);
}

// The wall clock, until its reading number `throwAt` throws (a fault inside a check).
class FailingClock final : public DiagnosticsClock {
public:
    explicit FailingClock(int throwAt) : throwAt_(throwAt) {}
    Date now() override {
        if (++readings_ == throwAt_) throw std::runtime_error("clock unavailable");
        return std::chrono::system_clock::now();
    }

private:
    int throwAt_;
    int readings_ = 0;
};

TEST_F(DiagnosticsRun, ACheckThatThrowsEndsTheRunWithThatCheckFailed) {
    tokens_.token = korvalinth::testing::hostToken();
    // Readings: the server choice's start, the name lookup's start and end, the health request's start.
    FailingClock clock(4);
    const auto report = run([](NetworkDiagnosticsService& s) { return s.run(); }, clock);

    EXPECT_EQ(statuses(report), (std::vector<std::pair<std::string, Status>>{
                                    {"net.path", Status::pass}, {"net.dns.signal", Status::pass}, {"net.https", Status::fail}}))
        << listed(report);
    EXPECT_EQ(report.results.back(), (DiagnosticResult{"net.https", Status::fail, std::nullopt, "internal_error",
                                                       "The check stopped on an unexpected error."}));
    EXPECT_TRUE(report.signal.serverUrl) << "what the run learned before the fault stays";
    QCoreApplication::processEvents();  // the log store appends on the main thread
    EXPECT_EQ(korvalinth::testing::loggedTimes("NetworkDiagnosticsService.run: net.https stopped: clock unavailable"), 1);
}

TEST_F(DiagnosticsRun, NoDefaultRouteFailsThePathAndRunsOn) {
    tokens_.token = korvalinth::testing::hostToken();
    Report report;
    {
        // The path is read in the namespace of the thread that starts the run.
        korvalinth::testing::PrivateNetworkNamespace namespace_;
        korvalinth::testing::ip("link set lo up");
        report = runOnce();
    }
    ASSERT_FALSE(report.results.empty());
    EXPECT_EQ(report.results[0].id, "net.path");
    EXPECT_EQ(report.results[0].status, Status::fail) << listed(report);
    EXPECT_EQ(report.results[0].code, "no_network_path");
    EXPECT_EQ(report.network.pathStatus, "unsatisfied");
    EXPECT_EQ(report.signal.transport, Status::pass) << listed(report);
    EXPECT_EQ(report.results.back().id, "ice.gathering");
}

}  // namespace
}  // namespace korvalinth::diagnostics
