// The checks that talk to the signalling server, against the local test
// server scripted into each answer they must handle: health and clock, name
// resolution, the transport and authentication probes, the ICE configuration.

#include "DiagnosticsFixture.h"

#include "support/HostToken.h"

#include <ctime>

namespace korvalinth::diagnostics {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::DiagnosticsFixture;
using testing::ScriptedClock;
using Service = NetworkDiagnosticsService;
using Status = DiagnosticStatus;
using Event = Service::ServerEvent;
namespace bj = boost::json;

// Writes a time in the fixed date form of HTTP headers, always in UTC and in whole seconds: "Sun,
// 06 Nov 1994 08:49:37 GMT". A fraction of a second cannot be carried, so callers that need an
// exact offset floor their time first. The first 25 characters are the date without its zone,
// which the "numeric zone" case relies on when it puts " +0000" in place of " GMT".
std::string httpDate(system_clock::time_point date) {
    const std::time_t seconds = system_clock::to_time_t(date);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // The text takes 29 characters and a terminating NUL with the English day and month names of
    // the C locale.
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return buffer;
}

// Status, code and message of a result, and whether it has a duration.
struct Expected {
    Status status;
    // Absent is itself an expectation here: the result must then carry no code, unlike the message
    // below.
    std::optional<std::string> code;
    std::optional<std::string> message;  // not compared when absent
    // Skipped results and the clock result have no duration, so their cases set this to false.
    bool timed = true;
};

// Compares one result field by field. Every check is an EXPECT, so a mismatch is reported under
// the label and the remaining cases of the table still run.
void expectResult(const DiagnosticResult& result, const std::string& id, const Expected& expected,
                  const std::string& label) {
    EXPECT_EQ(result.id, id) << label;
    EXPECT_EQ(result.status, expected.status) << label << ": " << result.message.value_or("");
    EXPECT_EQ(result.code, expected.code) << label;
    if (expected.message) EXPECT_EQ(result.message, expected.message) << label;
    // Holds even where the case leaves the message open: no result may come without a text to
    // show.
    EXPECT_TRUE(result.message && !result.message->empty()) << label;
    EXPECT_EQ(result.durationMs.has_value(), expected.timed) << label;
    if (result.durationMs) EXPECT_GE(*result.durationMs, 0) << label;
}

// Adds nothing to the fixture and only gives the tests their suite name; script, run, serverUrl
// and server_ are inherited.
class SignalServerChecks : public DiagnosticsFixture {};

TEST_F(SignalServerChecks, HealthAndClockAnswers) {
    struct Case {
        const char* name;
        bj::object health;
        Expected https;
        // Absent means that no clock result may be reported at all, not that one is reported as
        // skipped. That is expected when the health answer failed and when its date is missing or
        // in a form that is not accepted.
        std::optional<Expected> clock;
    };
    const Expected reachable{Status::pass, std::nullopt, "Signal health endpoint reachable."};
    const Expected close{Status::pass, std::nullopt, "Local clock is close to the Signal server clock.", false};
    const Expected skewed{Status::warning, "clock_skew_exceeded",
                          "Local clock differs from server by more than 2 minutes.", false};
    // The last row must stay the slow one: its script is still in force after the loop, where the
    // request is repeated to measure the time limit.
    const Case cases[] = {
        {"200, date now", {{"status", 200}}, reachable, close},
        {"204, date now", {{"status", 204}}, reachable, close},
        {"503", {{"status", 503}}, {Status::fail, "health_unreachable", "Signal health returned HTTP 503."}, {}},
        {"date years off", {{"status", 200}, {"date", "Sun, 06 Nov 1994 08:49:37 GMT"}}, reachable, skewed},
        {"obsolete date form", {{"status", 200}, {"date", "Sunday, 06-Nov-94 08:49:37 GMT"}}, reachable, {}},
        {"numeric zone", {{"status", 200}, {"date", httpDate(system_clock::now()).substr(0, 25) + " +0000"}},
         reachable, {}},
        {"no date", {{"status", 200}, {"date", "absent"}}, reachable, {}},
        {"slower than 3 s", {{"status", 200}, {"delayMs", 3500}}, {Status::fail, "health_unreachable"}, {}},
    };
    for (const auto& c : cases) {
        script("health", c.health);
        const auto results = run([this](Service& s) { return s.checkHealth(serverUrl()); });
        // Has to be an ASSERT, because the lines below index the results and a missing clock
        // result would be read past the end.
        ASSERT_EQ(results.size(), c.clock ? 2u : 1u) << c.name;
        expectResult(results[0], "net.https", c.https, c.name);
        if (c.clock) expectResult(results[1], "net.clock", *c.clock, c.name);
    }
    // Runs against the 3500 ms delay left by the last case. A duration from 3000 up to but not
    // including 3500 shows that the check gave up at its own limit and did not wait for the late
    // answer.
    const auto slow = run([this](Service& s) { return s.checkHealth(serverUrl()); });
    EXPECT_GE(slow[0].durationMs.value_or(0), 3000);
    EXPECT_LT(slow[0].durationMs.value_or(0), 3500);
}

TEST_F(SignalServerChecks, HealthWithoutAServer) {
    // Needs port 9 on the loopback address to have no listener, so that the connection is refused
    // at once and the system's own error text becomes the message.
    const auto unreachable = run([](Service& s) { return s.checkHealth(boost::urls::url("http://127.0.0.1:9")); });
    ASSERT_EQ(unreachable.size(), 1u);
    expectResult(unreachable[0], "net.https", {Status::fail, "health_unreachable", "Connection refused"}, "refused");
    // A URL of another scheme must come back as an ordinary failed result, not as an exception out
    // of the check.
    const auto notHttp = run([](Service& s) { return s.checkHealth(boost::urls::url("ftp://127.0.0.1/")); });
    expectResult(notHttp.at(0), "net.https", {Status::fail, "health_unreachable", "Invalid health response."}, "ftp");
}

TEST_F(SignalServerChecks, ClockSkewOfExactly120SecondsPasses) {
    // Floored because the header holds whole seconds. With a time ending in .7 the header would
    // drop the fraction, a local clock set 120 s ahead would then be 120.7 s off, and the passing
    // case would warn.
    const auto serverNow = floor<seconds>(system_clock::now());
    script("health", {{"status", 200}, {"date", httpDate(serverNow)}});
    struct Case { seconds offset; Status status; };
    // The limit is inclusive and counts in both directions: 120 s ahead or behind passes, 121 s
    // either way warns.
    const Case cases[] = {{120s, Status::pass}, {121s, Status::warning}, {-120s, Status::pass},
                          {-121s, Status::warning}, {0s, Status::pass}};
    for (const auto& c : cases) {
        ScriptedClock clock;
        // One reading serves the whole check, so its start and end fall on the same instant and
        // the duration is 0.
        clock.script({serverNow + c.offset});
        const auto results = run([this](Service& s) { return s.checkHealth(serverUrl()); }, clock);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[1].status, c.status) << c.offset.count();
        EXPECT_EQ(results[0].durationMs, 0) << "a fixed clock measures no time";
    }
    ScriptedClock clock;
    // The skew is 120.5 s. Cut to whole seconds it would be 120 and pass, so the warning shows
    // that the comparison keeps the fraction.
    clock.script({serverNow + 120s + 500ms});
    EXPECT_EQ(run([this](Service& s) { return s.checkHealth(serverUrl()); }, clock)[1].status, Status::warning)
        << "nothing is taken off for the header's resolution";
}

TEST_F(SignalServerChecks, NameResolution) {
    struct Case { std::optional<std::string> host; Expected expected; };
    // An address literal counts as resolved like a name, while an empty host and an absent one are
    // both skipped without a duration.
    const Case cases[] = {
        {"localhost", {Status::pass, std::nullopt, "localhost resolved."}},
        {"127.0.0.1", {Status::pass, std::nullopt, "127.0.0.1 resolved."}},
        {"::1", {Status::pass, std::nullopt, "::1 resolved."}},
        {"no-such-host.invalid", {Status::fail, "signal_domain_unresolved", "no-such-host.invalid could not be resolved."}},
        {"", {Status::skipped, std::nullopt, "No host to resolve.", false}},
        {std::nullopt, {Status::skipped, std::nullopt, "No host to resolve.", false}},
    };
    for (const auto& c : cases) {
        // The id and the failure code are handed in by the caller, which lets one lookup serve the
        // signal host here and the relay hosts below under different codes.
        const auto result = run([&c](Service& s) { return s.checkDNS(c.host, "net.dns.signal", "signal_domain_unresolved"); });
        expectResult(result, "net.dns.signal", c.expected, c.host.value_or("(none)"));
    }

    // The relay is listed first and the URL without a host last, yet the results are numbered the
    // other way round: empty, localhost, relay. The number in an id is therefore not the position
    // in the list, and an entry without a host still takes a number.
    std::vector<signalling::IceServerConfig> servers{
        {{"turn:no-such-relay.invalid:3478", "stun:localhost:3478", "turn://"}, "user", "turn-secret"}};
    const auto hosts = run([servers](Service& s) { return s.checkTurnHosts(servers); });
    ASSERT_EQ(hosts.size(), 3u);
    expectResult(hosts[0], "net.dns.turn.1", {Status::skipped, std::nullopt, "No host to resolve.", false}, "empty");
    expectResult(hosts[1], "net.dns.turn.2", {Status::pass, std::nullopt, "localhost resolved."}, "localhost");
    expectResult(hosts[2], "net.dns.turn.3",
                 {Status::fail, "turn_domain_unresolved", "no-such-relay.invalid could not be resolved."}, "relay");
}

TEST_F(SignalServerChecks, TransportProbe) {
    struct Case { const char* name; bj::object auth; Expected expected; };
    // The probe connects without a usable token, so being refused for it is the good outcome: it
    // proves that the transport works. The word "token" alone is not enough, since "unauthorized:
    // missing token" fails and is passed on unchanged. Being let in is only a warning.
    const Case cases[] = {
        {"rejects the empty token", {{"mode", "verify"}, {"message", "AUTHENTICATION error: token required"}},
         {Status::pass, std::nullopt, "Socket.IO transport reachable."}},
        {"Invalid token", {{"mode", "reject"}, {"message", "Invalid token"}},
         {Status::pass, std::nullopt, "Socket.IO transport reachable."}},
        {"another rejection, verbatim", {{"mode", "verify"}},
         {Status::fail, "transport_unreachable", "unauthorized: missing token"}},
        {"accepts without a token", {{"mode", "accept-any"}},
         {Status::warning, std::nullopt, "Socket connected without token unexpectedly."}},
        {"silent", {{"mode", "silent"}}, {Status::fail, "transport_unreachable", "Socket.IO connection timed out."}},
    };
    for (const auto& c : cases) {
        script("auth", c.auth);
        const auto result = run([this](Service& s) { return s.probeTransport(serverUrl()); });
        expectResult(result, "signal.transport", c.expected, c.name);
        // The silent server must be waited for in full, 5 s here; the authentication probe waits 8
        // s.
        if (c.expected.message == "Socket.IO connection timed out.") EXPECT_GE(result.durationMs.value_or(0), 5000);
    }
    expectResult(run([](Service& s) { return s.probeTransport(std::nullopt); }), "signal.transport",
                 {Status::skipped, std::nullopt, "No Signal server selected.", false}, "no server");
}

TEST_F(SignalServerChecks, AuthenticationProbe) {
    struct Case { const char* name; bj::object auth; Expected expected; };
    // The server's message decides the code and is itself kept word for word. The codes are also
    // found inside a longer text, as in "unsupported_alg: HS512", and a refusal that matches none
    // of them, such as "Invalid token", becomes auth_token_rejected.
    const Case rejected[] = {
        {"No Token Provided", {{"mode", "reject"}, {"message", "No Token Provided"}},
         {Status::fail, "auth_missing_token", "No Token Provided"}},
        {"missing_token", {{"mode", "reject"}, {"message", "auth failed: missing_token"}},
         {Status::fail, "auth_missing_token", "auth failed: missing_token"}},
        {"legacy_disabled", {{"mode", "reject"}, {"message", "legacy_disabled"}},
         {Status::fail, "auth_mode_unsupported", "legacy_disabled"}},
        {"unsupported_alg", {{"mode", "reject"}, {"message", "unsupported_alg: HS512"}},
         {Status::fail, "auth_mode_unsupported", "unsupported_alg: HS512"}},
        {"Invalid token", {{"mode", "reject"}, {"message", "Invalid token"}},
         {Status::fail, "auth_token_rejected", "Invalid token"}},
        {"silent", {{"mode", "silent"}},
         {Status::fail, "transport_unreachable", "Authenticated socket connection timed out."}},
    };
    const auto token = korvalinth::testing::hostToken();
    for (const auto& c : rejected) {
        script("auth", c.auth);
        const auto probe = run([this, token](Service& s) { return s.probeAuth(serverUrl(), token); });
        expectResult(probe.auth, "signal.auth", c.expected, c.name);
        // The round trip is measured over the authenticated connection, so a failed authentication
        // must leave both of its values empty.
        EXPECT_FALSE(probe.rtt) << c.name;
        EXPECT_FALSE(probe.roundTripMs) << c.name;
        if (c.auth.at("mode") == "silent") EXPECT_GE(probe.auth.durationMs.value_or(0), 8000);
    }

    // Replaces the silent mode left by the last rejected case; without this the probe would time
    // out again.
    script("auth", {{"mode", "verify"}});
    const auto accepted = run([this, token](Service& s) { return s.probeAuth(serverUrl(), token); });
    expectResult(accepted.auth, "signal.auth", {Status::pass, std::nullopt, "Host token accepted by Signal."}, "accepted");
    ASSERT_TRUE(accepted.rtt);
    expectResult(*accepted.rtt, "signal.rtt", {Status::pass, std::nullopt, "check-self ack received."}, "rtt");
    EXPECT_EQ(accepted.roundTripMs, accepted.rtt->durationMs);

    // The token is still accepted, but the check-self request gets no answer. The two results are
    // independent: authentication passes and only the round trip fails, after its 5 s limit.
    script("check-self", {{"answer", false}});
    const auto unanswered = run([this, token](Service& s) { return s.probeAuth(serverUrl(), token); });
    expectResult(unanswered.auth, "signal.auth", {Status::pass, std::nullopt, "Host token accepted by Signal."}, "no ack");
    ASSERT_TRUE(unanswered.rtt);
    expectResult(*unanswered.rtt, "signal.rtt", {Status::fail, "ack_timeout"}, "no ack");
    EXPECT_GE(unanswered.rtt->durationMs.value_or(0), 5000);
    // The failed result has a duration, the time waited, but that is no measured round trip and
    // must not be given out as one.
    EXPECT_FALSE(unanswered.roundTripMs);

    // Built without a server or a token. Unlike a failed probe, a skipped one does carry a round
    // trip result, also marked skipped.
    const auto skipped = Service::skippedAuthProbe();
    expectResult(skipped.auth, "signal.auth",
                 {Status::skipped, std::nullopt, "Sign in before testing Signal authentication.", false}, "skipped");
    expectResult(*skipped.rtt, "signal.rtt",
                 {Status::skipped, std::nullopt, "Signal RTT requires a signed-in host token.", false}, "skipped");
}

TEST_F(SignalServerChecks, RoundTripOf300MsWarns) {
    const auto token = korvalinth::testing::hostToken();
    // The server really waits 150 ms, while the scripted clock says 299 or 300. The exact values
    // expected below can therefore come only from the clock handed in.
    script("check-self", {{"delayMs", 150}});
    struct Case { milliseconds roundTrip; Status status; };
    // The warning starts at 300 ms itself: 299 passes.
    for (const auto& c : {Case{299ms, Status::pass}, Case{300ms, Status::warning}}) {
        // Readings: start, connected, round trip started, acknowledged.
        const auto start = system_clock::now();
        ScriptedClock clock;
        // Authentication takes the first two readings, 12 - 0 = 12 ms, and the round trip the last
        // two, for example 311 - 12 = 299 ms. The order and number of readings matter: one more in
        // between would shift every later value.
        clock.script({start, start + 12ms, start + 12ms, start + 12ms + c.roundTrip});
        const auto probe = run([this, token](Service& s) { return s.probeAuth(serverUrl(), token); }, clock);
        EXPECT_EQ(probe.auth.durationMs, 12);
        ASSERT_TRUE(probe.rtt);
        EXPECT_EQ(probe.rtt->status, c.status) << c.roundTrip.count();
        EXPECT_EQ(probe.rtt->durationMs, c.roundTrip.count());
        EXPECT_EQ(probe.roundTripMs, c.roundTrip.count());
    }
}

// Judges the events directly through the two static functions, with no server and no waiting,
// which also reaches events that are hard to provoke over a connection.
TEST(FirstEventOutcomes, EveryKindOfFirstEvent) {
    struct Case {
        const char* name;
        std::optional<Event> event;
        Expected transport;
        Expected auth;
    };
    // Each event is judged twice, since the same refusal means opposite things: "no token
    // provided" passes the transport probe and fails authentication. Only the absence of an event
    // counts as a timeout. "No token provided" is recognised in either case, but missing_token
    // only in lower case, so "MISSING_TOKEN" ends as auth_token_rejected.
    const Case cases[] = {
        {"disconnected", Event{Event::Disconnected{"io server disconnect"}},
         {Status::fail, "transport_unreachable", "Unexpected socket event."},
         {Status::fail, "auth_token_rejected", "Unexpected socket event."}},
        {"room event", Event{Event::JoinRoomSuccess{"room-1"}},
         {Status::fail, "transport_unreachable", "Unexpected socket event."},
         {Status::fail, "auth_token_rejected", "Unexpected socket event."}},
        {"no event", std::nullopt, {Status::fail, "transport_unreachable", "Socket.IO connection timed out."},
         {Status::fail, "transport_unreachable", "Authenticated socket connection timed out."}},
        {"auth_token expired", Event{Event::ConnectError{"auth_token expired"}},
         {Status::pass, std::nullopt, "Socket.IO transport reachable."},
         {Status::fail, "auth_token_rejected", "auth_token expired"}},
        {"no token, lower case", Event{Event::ConnectError{"no token provided"}},
         {Status::pass, std::nullopt, "Socket.IO transport reachable."},
         {Status::fail, "auth_missing_token", "no token provided"}},
        {"MISSING_TOKEN", Event{Event::ConnectError{"MISSING_TOKEN"}},
         {Status::pass, std::nullopt, "Socket.IO transport reachable."},
         {Status::fail, "auth_token_rejected", "MISSING_TOKEN"}},
        {"websocket error", Event{Event::ConnectError{"websocket error"}},
         {Status::fail, "transport_unreachable", "websocket error"},
         {Status::fail, "auth_token_rejected", "websocket error"}},
    };
    for (const auto& c : cases) {
        // The 7 stands in for a measured duration; it only has to be present and not negative for
        // expectResult.
        expectResult(Service::transportResult(c.event, 7), "signal.transport", c.transport, c.name);
        expectResult(Service::authFailure(c.event, 7), "signal.auth", c.auth, c.name);
    }
}

TEST_F(SignalServerChecks, IceConfiguration) {
    const auto token = korvalinth::testing::hostToken();
    // The credential is the text searched for in every message below, so the two must be changed
    // together.
    const bj::array oneServer{bj::object{{"urls", bj::array{"turn:relay.test:3478", "turns:relay.test:5349"}},
                                         {"username", "user"}, {"credential", "turn-secret"}}};
    // The second entry has no username or credential and must still be counted, as a STUN server
    // needs neither.
    const bj::array twoServers{oneServer[0], bj::object{{"urls", bj::array{"stun:stun.test"}}}};
    auto answer = [](int status, bj::object body) { return bj::object{{"status", status}, {"body", std::move(body)}}; };
    const Expected empty{Status::fail, "ice_config_empty", "Signal returned an empty ICE server list."};
    struct Case { const char* name; bj::object answer; Expected expected; std::size_t servers; };
    // Separates an answer that was read but offers nothing from one that could not be read.
    // "success": false counts as empty even with a server in the list, as does a missing list. A
    // missing "success" key, or "urls" given as one text instead of an array, is a failed fetch.
    const Case cases[] = {
        {"the server's own answer", {}, {Status::pass, std::nullopt, "Received 1 ICE server entries."}, 1},
        {"two entries", answer(200, {{"success", true}, {"iceServers", twoServers}}),
         {Status::pass, std::nullopt, "Received 2 ICE server entries."}, 2},
        {"empty list", answer(200, {{"success", true}, {"iceServers", bj::array{}}}), empty, 0},
        {"no list", answer(200, {{"success", true}}), empty, 0},
        {"success false", answer(200, {{"success", false}, {"iceServers", oneServer}}), empty, 0},
        {"no success key", answer(200, {{"iceServers", oneServer}}), {Status::fail, "ice_config_fetch_failed"}, 0},
        {"urls as one text", answer(200, {{"success", true}, {"iceServers", bj::array{bj::object{{"urls", "stun:s.test"}}}}}),
         {Status::fail, "ice_config_fetch_failed"}, 0},
        {"401", answer(401, {{"error", "unauthorized"}}), {Status::fail, "ice_config_fetch_failed"}, 0},
        {"not JSON", {{"status", 200}, {"text", "<html>"}}, {Status::fail, "ice_config_fetch_failed"}, 0},
    };
    for (const auto& c : cases) {
        script("turn-answer", c.answer);
        const auto config = run([this, token](Service& s) { return s.fetchIceConfig(serverUrl(), token); });
        expectResult(config.result, "ice.config", c.expected, c.name);
        EXPECT_EQ(config.servers.size(), c.servers) << c.name;
        // Messages are shown and logged more freely than the configuration, so the credential must
        // not appear in them, whether the fetch succeeded or failed.
        EXPECT_EQ(config.result.message->find("turn-secret"), std::string::npos) << c.name;
    }

    // Asks the test server for the requests it recorded. The reference below points into this
    // object, which therefore has to live until the loop ends.
    auto requests = korvalinth::testing::postJson(server_.port(), "/test/turn-requests", bj::object{}).body;
    const auto& sent = requests.at("requests").as_array();
    // One request for each case, so no answer, not even the 401 or the unreadable one, may lead to
    // a second attempt.
    ASSERT_EQ(sent.size(), std::size(cases));
    for (const auto& request : sent) {
        EXPECT_EQ(request.at("headers").at("authorization"), bj::value("Bearer " + token));
        EXPECT_EQ(request.at("headers").at("content-type"), "application/json;charset=utf-8");
        // The body is an empty JSON object, not an absent body.
        EXPECT_EQ(request.at("body"), bj::object{});
    }

    const auto skipped = Service::skippedIceConfig();
    expectResult(skipped.result, "ice.config",
                 {Status::skipped, std::nullopt, "ICE server fetch requires a signed-in host token.", false}, "skipped");
    EXPECT_TRUE(skipped.servers.empty());
}

}  // namespace
}  // namespace korvalinth::diagnostics
