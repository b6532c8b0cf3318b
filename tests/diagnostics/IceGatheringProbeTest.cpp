#include "diagnostics/IceGatheringProbe.h"
#include "platform/webrtc/PeerConnection.h"
#include "support/RunOnMain.h"
#include "support/TurnServer.h"

#include <gtest/gtest.h>

#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>

namespace korvalinth::diagnostics {
namespace {

using namespace std::chrono_literals;
using signalling::IceServerConfig;
using Status = DiagnosticStatus;

// ---- grouping, candidate lines, result rules ----------------------------------

TEST(IceGatheringProbeRules, GroupsUrlsByTransportIgnoringCase) {
    const IceServerConfig mixed{{"stun:a:3478", "turn:a:3478?transport=tcp", "turns:a:5349", "turn:a:3478"}, "u", "c"};
    const IceServerConfig odd{{"TURNS:b:5349", "turn:b:3478?TRANSPORT=TCP", "stun:b?transport=tcp",
                               "turns:b?transport=tcp", "turn:b?transport=udp"}};
    const IceServerConfig empty{{}, "x", "y"};
    auto groups = IceGatheringProbe::groupByTransport({mixed, odd, empty});
    EXPECT_EQ(groups[0], (IceGatheringProbe::Servers{{{"stun:a:3478", "turn:a:3478"}, "u", "c"},
                                                     {{"stun:b?transport=tcp", "turn:b?transport=udp"}}}));
    EXPECT_EQ(groups[1], (IceGatheringProbe::Servers{{{"turn:a:3478?transport=tcp"}, "u", "c"},
                                                     {{"turn:b:3478?TRANSPORT=TCP"}}}));
    EXPECT_EQ(groups[2], (IceGatheringProbe::Servers{{{"turns:a:5349"}, "u", "c"},
                                                     {{"TURNS:b:5349", "turns:b?transport=tcp"}}}));
}

TEST(IceGatheringProbeRules, CandidateTypeIsTheTokenAfterTyp) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"candidate:1 1 UDP 2015363327 10.77.0.1 40000 typ host", "host"},
        {"candidate:2 1 UDP 1 10.77.0.2 49152  typ   relay raddr 10.77.0.1 rport 1", "relay"},
        {"candidate:3 1 tcp 5 1.2.3.4 9 typ prflx tcptype active", "prflx"},
        {"candidate:4 1 UDP 5 1.2.3.4 9 TYP host", std::nullopt},
        {"candidate:5 1 UDP 5 1.2.3.4 9 typ", std::nullopt},
        {"candidate:6 1 UDP 5 1.2.3.4 9 typ ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, type] : cases) EXPECT_EQ(IceGatheringProbe::candidateType(line), type) << line;
}

TEST(IceGatheringProbeRules, GroupResultFollowsRelayAndTimeout) {
    struct Case {
        bool hasRelay, timedOut;
        Status status;
        std::optional<std::string> code, message;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases{
        {true, false, Status::pass, std::nullopt, "TCP relay candidate gathered.", {}},
        {true, true, Status::warning, "gathering_timeout", "TCP gathering timed out after relay allocation.",
         {"tcp gathering timed out"}},
        {false, true, Status::warning, "turn_tcp_no_relay_candidate",
         "No TCP relay candidate was gathered within timeout.", {"tcp gathering timed out"}},
        {false, false, Status::warning, "turn_tcp_no_relay_candidate", "No TCP relay candidate was gathered.",
         {"No tcp relay candidate"}},
    };
    for (const auto& c : cases) {
        auto group = IceGatheringProbe::groupSummary("tcp", {{"relay", "host"}, c.hasRelay, c.timedOut}, 42);
        EXPECT_EQ(group.status, c.status);
        EXPECT_EQ(group.durationMs, 42);
        EXPECT_EQ(group.candidateTypes, (std::vector<std::string>{"host", "relay"}));
        EXPECT_EQ(group.warnings, c.warnings);
        EXPECT_EQ(group.results, (std::vector<DiagnosticResult>{{"ice.turn_tcp", c.status, 42, c.code, c.message}}));
    }
    auto skipped = IceGatheringProbe::skippedGroup("tls");
    EXPECT_EQ(skipped.results, (std::vector<DiagnosticResult>{{"ice.turn_tls", Status::skipped, std::nullopt,
                                                               std::nullopt, "No TLS ICE server URL is configured."}}));
    EXPECT_EQ(skipped.durationMs, 0);
}

TransportGroupSummary group(const std::string& name, std::vector<std::string> types, bool relay,
                            std::vector<std::string> warnings = {}) {
    auto summary = IceGatheringProbe::skippedGroup(name);
    summary.candidateTypes = std::move(types);
    summary.hasRelay = relay;
    summary.warnings = std::move(warnings);
    return summary;
}

TEST(IceGatheringProbeRules, OverallStatusAndTheUnionChecks) {
    struct Case {
        std::string name;
        std::array<TransportGroupSummary, 3> groups;
        Status status;
        std::vector<std::string> types, relays;
        std::optional<Status> hostCheck, srflxCheck;
    };
    const std::vector<Case> cases{
        {"relay over tcp only", {group("udp", {}, false), group("tcp", {"host", "relay"}, true), group("tls", {}, false)},
         Status::warning, {"host", "relay"}, {"tcp"}, std::nullopt, Status::warning},
        {"relay everywhere",
         {group("udp", {"srflx", "host", "relay"}, true), group("tcp", {"relay", "host"}, true),
          group("tls", {"host", "relay"}, true)},
         Status::pass, {"host", "relay", "srflx"}, {"tcp", "tls", "udp"}, std::nullopt, std::nullopt},
        {"srflx without relay",
         {group("udp", {"host", "srflx"}, false, {"No udp relay candidate"}), group("tcp", {}, false),
          group("tls", {}, false)},
         Status::warning, {"host", "srflx"}, {}, std::nullopt, std::nullopt},
        {"nothing gathered", {group("udp", {}, false), group("tcp", {}, false), group("tls", {}, false)},
         Status::fail, {}, {}, Status::warning, Status::fail},
        {"prflx only",
         {group("udp", {"prflx"}, false), group("tcp", {}, false), group("tls", {}, false)},
         Status::fail, {"prflx"}, {}, Status::warning, Status::fail},
    };
    for (const auto& c : cases) {
        auto summary = IceGatheringProbe::summary(c.groups, 7);
        EXPECT_EQ(summary.status, c.status) << c.name;
        EXPECT_EQ(summary.durationMs, 7);
        EXPECT_EQ(summary.candidateTypes, c.types) << c.name;
        EXPECT_EQ(summary.relayProtocols, c.relays) << c.name;
        ASSERT_GE(summary.results.size(), 3u);
        EXPECT_EQ(summary.results[0].id, "ice.turn_udp");
        EXPECT_EQ(summary.results[1].id, "ice.turn_tcp");
        EXPECT_EQ(summary.results[2].id, "ice.turn_tls");
        std::vector<DiagnosticResult> checks(summary.results.begin() + 3, summary.results.end());
        std::vector<DiagnosticResult> expected;
        if (c.hostCheck)
            expected.push_back({"ice.host", *c.hostCheck, std::nullopt, "no_host_candidate", "No host candidate was gathered."});
        if (c.srflxCheck)
            expected.push_back({"ice.srflx", *c.srflxCheck, std::nullopt, "no_srflx_candidate",
                                "No server-reflexive candidate was gathered."});
        EXPECT_EQ(checks, expected) << c.name;
    }
    auto warned = IceGatheringProbe::summary(
        {group("udp", {"host", "srflx", "relay"}, true), group("tcp", {"host"}, false, {"No tcp relay candidate"}),
         group("tls", {"host"}, false, {"tls gathering timed out"})},
        0);
    EXPECT_EQ(warned.status, Status::warning);
    EXPECT_EQ(warned.warnings, (std::vector<std::string>{"No tcp relay candidate", "tls gathering timed out"}));
}

// ---- a group's run against scripted gatherers -----------------------------------

// A gatherer whose events the test fires; it notes whether it was closed.
class ScriptedGatherer final : public webrtc::IceGatherer {
public:
    explicit ScriptedGatherer(Events events) : events(std::move(events)) {}
    void close() override { closed = true; }
    Events events;
    std::atomic<bool> closed{false};
};

// The probe starts its groups at once, each from a thread of the pool.
class ScriptedFactory final : public webrtc::IceGathererFactory {
public:
    // Called inside start, before the gatherer is handed back.
    std::function<void(ScriptedGatherer&)> duringStart = [](ScriptedGatherer&) {};
    bool makesNone = false;
    std::vector<std::shared_ptr<ScriptedGatherer>> made;
    std::vector<std::string> labels;

    std::shared_ptr<webrtc::IceGatherer> start(const webrtc::RtcConfiguration&, const std::string& label,
                                               webrtc::IceGatherer::Events events) override {
        std::lock_guard lock(mutex_);
        labels.push_back(label);
        if (makesNone) return nullptr;
        auto gatherer = std::make_shared<ScriptedGatherer>(std::move(events));
        made.push_back(gatherer);
        duringStart(*gatherer);
        return gatherer;
    }

private:
    std::mutex mutex_;
};

class IceGatheringProbeRuns : public ::testing::Test {
protected:
    IceGatheringSummary probe(const IceGatheringProbe::Servers& servers, double timeoutSeconds) {
        auto probe = std::make_shared<IceGatheringProbe>(factory_, runtime_.pool());
        return testing::runOnMain(runtime_, [probe, servers, timeoutSeconds] { return probe->run(servers, timeoutSeconds); },
                                  30s);
    }

    runtime::Runtime runtime_;
    ScriptedFactory factory_;
};

TEST_F(IceGatheringProbeRuns, CompletionDuringCreationClosesTheConnection) {
    factory_.duringStart = [](ScriptedGatherer& gatherer) {
        gatherer.events.candidate("candidate:1 1 UDP 1 10.77.0.2 49152 typ relay");
        gatherer.events.complete();
    };
    auto summary = probe({{{"turn:10.77.0.2:3478"}, "u", "p"}}, 5.0);
    EXPECT_EQ(summary.results[0], (DiagnosticResult{"ice.turn_udp", Status::pass, summary.results[0].durationMs,
                                                    std::nullopt, "UDP relay candidate gathered."}));
    ASSERT_EQ(factory_.made.size(), 1u);
    EXPECT_TRUE(factory_.made[0]->closed);
    EXPECT_EQ(factory_.labels, (std::vector<std::string>{"diagnostics-udp"}));
}

TEST_F(IceGatheringProbeRuns, NoConnectionFinishesAtOnceWithoutTimeout) {
    factory_.makesNone = true;
    auto summary = probe({{{"turns:10.77.0.2:5349"}}}, 20.0);
    EXPECT_EQ(summary.results[2].message, "No TLS relay candidate was gathered.");
    EXPECT_LT(summary.durationMs, 5000);
}

TEST_F(IceGatheringProbeRuns, GroupsTimeOutConcurrentlyAndLateEventsChangeNothing) {
    factory_.duringStart = [](ScriptedGatherer& gatherer) {
        gatherer.events.candidate("candidate:1 1 UDP 1 10.77.0.1 4000 typ host");
    };
    auto summary = probe({{{"turn:10.77.0.2:1", "turn:10.77.0.2:1?transport=tcp", "turns:10.77.0.2:1"}}}, 1.0);
    EXPECT_LT(summary.durationMs, 2500) << "the three time-outs ran one after another";
    EXPECT_GE(summary.durationMs, 1000);
    const std::array<std::string, 3> names{"UDP", "TCP", "TLS"};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(summary.results[i].message, "No " + names[i] + " relay candidate was gathered within timeout.");
    EXPECT_EQ(summary.warnings, (std::vector<std::string>{"udp gathering timed out", "tcp gathering timed out",
                                                          "tls gathering timed out"}));
    ASSERT_EQ(factory_.made.size(), 3u);
    for (auto& gatherer : factory_.made) {
        EXPECT_TRUE(gatherer->closed);
        gatherer->events.candidate("candidate:9 1 UDP 1 10.77.0.2 5 typ relay");
        gatherer->events.complete();
    }
}

// ---- webrtcbin against a real TURN server ---------------------------------------

class IceGatheringAgainstTurn : public ::testing::Test {
protected:
    IceGatheringSummary probe(const IceGatheringProbe::Servers& servers, double timeoutSeconds) {
        auto probe = std::make_shared<IceGatheringProbe>(webrtc::gstIceGathererFactory(), runtime_.pool());
        return testing::runOnMain(runtime_, [probe, servers, timeoutSeconds] { return probe->run(servers, timeoutSeconds); },
                                  60s);
    }

    IceGatheringProbe::Servers allTransports(const std::string& username, const std::string& password, int port,
                                             int tlsPort) {
        const auto host = std::string(testing::kTurnHost) + ":";
        return {{{"turn:" + host + std::to_string(port) + "?transport=udp",
                  "turn:" + host + std::to_string(port) + "?transport=tcp", "turns:" + host + std::to_string(tlsPort)},
                 username, password}};
    }

    runtime::Runtime runtime_;
};

TEST_F(IceGatheringAgainstTurn, RelayCandidateForEveryTransport) {
    testing::TurnServer turn;
    auto summary = probe(allTransports(turn.username, turn.password, turn.port(), turn.tlsPort()), 10.0);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(summary.results[i].status, Status::pass) << summary.results[i].message.value_or("");
    EXPECT_EQ(summary.relayProtocols, (std::vector<std::string>{"tcp", "tls", "udp"}));
    const auto& types = summary.candidateTypes;
    EXPECT_TRUE(std::ranges::is_sorted(types));
    EXPECT_TRUE(std::ranges::count(types, "host") == 1 && std::ranges::count(types, "relay") == 1);
    EXPECT_TRUE(summary.warnings.empty());
    // Without a server-reflexive candidate the one extra check is a warning, since relays exist.
    const bool srflx = std::ranges::count(types, "srflx") == 1;
    ASSERT_EQ(summary.results.size(), srflx ? 3u : 4u);
    if (!srflx) EXPECT_EQ(summary.results[3].status, Status::warning);
    EXPECT_EQ(summary.status, Status::pass);
    EXPECT_LT(summary.durationMs, 10000);
}

TEST_F(IceGatheringAgainstTurn, WrongCredentialsGiveNoRelay) {
    testing::TurnServer turn;
    auto summary = probe(allTransports(turn.username, "wrong", turn.port(), turn.tlsPort()), 10.0);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(summary.results[i].status, Status::warning);
        EXPECT_LE(summary.results[i].durationMs.value_or(0), 11000);
    }
    EXPECT_EQ(summary.results[0].code, "turn_udp_no_relay_candidate");
    EXPECT_EQ(summary.results[1].code, "turn_tcp_no_relay_candidate");
    EXPECT_EQ(summary.results[2].code, "turn_tls_no_relay_candidate");
    EXPECT_TRUE(summary.relayProtocols.empty());
    EXPECT_EQ(summary.status, Status::fail);
    EXPECT_EQ(summary.warnings.size(), 3u);
}

// A UDP socket that reads nothing and a TCP listener that accepts nothing.
class SilentServer {
public:
    SilentServer() : port_(testing::freeTurnPort()) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(port_));
        inet_pton(AF_INET, testing::kTurnHost, &address.sin_addr);
        udp_ = socket(AF_INET, SOCK_DGRAM, 0);
        tcp_ = socket(AF_INET, SOCK_STREAM, 0);
        if (bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            bind(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(tcp_, 16) != 0)
            throw std::runtime_error("cannot bind the silent server");
    }
    ~SilentServer() {
        close(udp_);
        close(tcp_);
    }
    int port() const { return port_; }

private:
    int port_;
    int udp_ = -1;
    int tcp_ = -1;
};

TEST_F(IceGatheringAgainstTurn, SilentServerAndClosedPortWarnWithinTheirTimeouts) {
    SilentServer silent;
    const int closed = testing::freeTurnPort();
    struct Case {
        std::string name;
        int port;
    };
    for (const auto& c : std::vector<Case>{{"silent", silent.port()}, {"closed", closed}}) {
        const auto started = std::chrono::steady_clock::now();
        auto summary = probe(allTransports("u", "p", c.port, c.port), 3.0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 6s) << c.name;
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& result = summary.results[i];
            EXPECT_EQ(result.status, Status::warning) << c.name << " " << result.id;
            EXPECT_EQ(result.code, "turn_" + result.id.substr(9) + "_no_relay_candidate") << c.name;
            EXPECT_LE(result.durationMs.value_or(0), 4000) << c.name;
        }
        EXPECT_EQ(summary.status, Status::fail) << c.name;
        EXPECT_EQ(summary.warnings.size(), 3u) << c.name;
    }
}

TEST_F(IceGatheringAgainstTurn, StunOnlyConfigurationSkipsTheStreamGroupsAndLogsNothing) {
    std::mutex mutex;
    std::vector<std::string> logged;
    webrtc::setLogSink([&](webrtc::LogLevel, const std::string& line) {
        std::lock_guard lock(mutex);
        logged.push_back(line);
    });
    // A second STUN URL (webrtcbin takes one) and a URL it cannot take: the
    // session's peer connection would log both, the probe does not.
    auto summary = probe({{{"stun:10.77.0.2:3478", "stun:10.77.0.2:3479?user=secret", "turn:"}, "user", "secret"}}, 3.0);
    webrtc::setLogSink({});
    EXPECT_TRUE(logged.empty()) << logged.front();
    EXPECT_EQ(summary.results[0].code, "turn_udp_no_relay_candidate");
    EXPECT_EQ(summary.results[1], (DiagnosticResult{"ice.turn_tcp", Status::skipped, std::nullopt, std::nullopt,
                                                    "No TCP ICE server URL is configured."}));
    EXPECT_EQ(summary.results[2], (DiagnosticResult{"ice.turn_tls", Status::skipped, std::nullopt, std::nullopt,
                                                    "No TLS ICE server URL is configured."}));
    EXPECT_TRUE(std::find(summary.candidateTypes.begin(), summary.candidateTypes.end(), "host") !=
                summary.candidateTypes.end());
}

}  // namespace
}  // namespace korvalinth::diagnostics
