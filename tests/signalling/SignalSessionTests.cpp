#include "signalling/SignalSession.h"

#include "platform/defaults/MemoryDefaults.h"
#include "platform/runtime/Timing.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace korvalinth;
using namespace std::chrono_literals;
using boost::urls::url;
using korvalinth::testing::pumpUntil;
using korvalinth::testing::runOnMain;
using korvalinth::testing::spawnNow;
using Kind = SignalSession::PhaseKind;

namespace {

const url kServer("https://signal.test/");

struct FakeTokens : TokenSource {
    std::optional<std::string> token = "host-token";
    std::chrono::milliseconds delay{0};
    std::atomic<int> refreshes{0};
    std::atomic<int> asked{0};

    awaitable<std::optional<std::string>> accessToken() override {
        ++asked;
        if (delay.count() > 0) co_await runtime::sleepFor(delay);
        co_return token;
    }
    awaitable<void> forceRefresh() override {
        ++refreshes;
        co_return;
    }
};

struct FakeConnection : SignalConnection {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> connects;  // url, token
    std::atomic<int> disconnects{0};

    awaitable<void> connect(url server, std::string token) override {
        std::lock_guard lock(mutex);
        connects.emplace_back(std::string(server.buffer()), token);
        co_return;
    }
    awaitable<void> disconnect() override {
        ++disconnects;
        co_return;
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return connects.size();
    }
};

class SignalSessionTest : public ::testing::Test {
protected:
    SignalSessionTest() {
        manager = std::make_unique<ServerManager>(
            rt.pool(), std::vector<url>{kServer},
            [this](url, std::chrono::steady_clock::duration) -> awaitable<bool> {
                ++probes;
                co_await runtime::sleepFor(probeDelay);
                co_return healthy.load();
            },
            defaults);
        session = std::make_unique<SignalSession>(SignalSession::Collaborators{
            rt.pool(), rt.main(), *manager, tokens, connection, socketState, AppLogger::shared()});
    }

    void run(std::function<awaitable<void>(SignalSession&)> op) {
        runOnMain(rt, [&]() -> awaitable<void> { co_await op(*session); });
    }
    SignalSession::Phase phase() {
        return runOnMain(rt, [&]() -> awaitable<SignalSession::Phase> { co_return co_await session->phase(); });
    }
    // Starts `op` now and returns its outcome without waiting for it.
    auto begin(std::function<awaitable<void>(SignalSession&)> op) {
        return spawnNow(rt.main(), [this, op]() -> awaitable<void> { co_await op(*session); });
    }

    static awaitable<void> start(SignalSession& s) { return s.start(); }
    static awaitable<void> stop(SignalSession& s) { return s.stop(); }

    runtime::Runtime rt{4};
    MemoryDefaults defaults;
    FakeTokens tokens;
    FakeConnection connection;
    SocketState socketState;
    std::unique_ptr<ServerManager> manager;
    std::unique_ptr<SignalSession> session;
    std::atomic<bool> healthy{true};
    std::chrono::milliseconds probeDelay{0};
    std::atomic<int> probes{0};
};

}  // namespace

TEST_F(SignalSessionTest, StartConnectsOnceWithTheTokenAndASecondStartReturnsAtOnce) {
    run(start);
    run(start);
    ASSERT_EQ(connection.count(), 1u);
    EXPECT_EQ(connection.connects[0], std::make_pair(std::string("https://signal.test/"), std::string("host-token")));
    EXPECT_EQ(socketState.serverURL(), "https://signal.test/");
    EXPECT_EQ(phase().kind, Kind::connecting);
}

TEST_F(SignalSessionTest, SignedOutStartDoesNotConnect) {
    tokens.token.reset();
    socketState.setIsConnected(true);
    socketState.setConnectionError("old");
    run(start);
    EXPECT_EQ(connection.count(), 0u);
    EXPECT_EQ(phase().kind, Kind::idle);
    EXPECT_FALSE(socketState.isConnected());
    EXPECT_EQ(socketState.connectionError(), std::nullopt);
}

TEST_F(SignalSessionTest, NoHealthyServerIsShownAndALaterStartTriesAgain) {
    healthy = false;
    run(start);
    EXPECT_EQ(socketState.connectionError(), "noCandidates");
    EXPECT_EQ(phase().kind, Kind::idle);
    EXPECT_EQ(connection.count(), 0u);
    healthy = true;
    run(start);
    EXPECT_EQ(connection.count(), 1u);
    EXPECT_EQ(probes, 2);
}

// A start that waited while stop ran belongs to the stopped session.
TEST_F(SignalSessionTest, AStopDuringAStartsWaitKeepsThatStartFromConnecting) {
    struct Case {
        const char* waitingFor;
        std::chrono::milliseconds tokenDelay, probeDelay;
    };
    for (auto c : {Case{"token", 300ms, 0ms}, Case{"server choice", 0ms, 300ms}}) {
        SCOPED_TRACE(c.waitingFor);
        tokens.delay = c.tokenDelay;
        probeDelay = c.probeDelay;
        run([this](SignalSession&) -> awaitable<void> { co_await manager->clearCache(); });
        auto started = begin(start);
        ASSERT_TRUE(pumpUntil([&] { return c.tokenDelay.count() > 0 ? tokens.asked > 0 : probes > 0; }));
        run(stop);
        ASSERT_TRUE(pumpUntil([&] { return started->done; }));
        EXPECT_FALSE(started->error);
        EXPECT_EQ(connection.count(), 0u);
        EXPECT_EQ(phase().kind, Kind::idle);
        probes = 0;
        tokens.asked = 0;
    }
}

// reconnect's clearCache cancels the probe the older start waits on; that start
// ends without a failure text and leaves the newer start's phase alone.
TEST_F(SignalSessionTest, AChoiceCancelledByAReconnectEndsTheOlderStartSilently) {
    probeDelay = 300ms;
    auto older = begin(start);
    ASSERT_TRUE(pumpUntil([&] { return probes > 0; }));
    probeDelay = 0ms;
    auto newer = begin([](SignalSession& s) { return s.reconnect("user requested"); });
    ASSERT_TRUE(pumpUntil([&] { return older->done && newer->done; }));
    EXPECT_FALSE(older->error);
    EXPECT_FALSE(newer->error);
    EXPECT_EQ(connection.count(), 1u);
    EXPECT_EQ(socketState.connectionError(), std::nullopt);
    EXPECT_EQ(phase().kind, Kind::connecting);
}

TEST_F(SignalSessionTest, AfterAConnectErrorOnlyAReconnectConnectsAgain) {
    run(start);
    run([](SignalSession& s) { return s.handleConnectError("refused"); });
    EXPECT_EQ(socketState.connectionError(), "refused");
    ASSERT_TRUE(pumpUntil([&] { return tokens.refreshes == 1; }));
    run(start);
    EXPECT_EQ(connection.count(), 1u);
    EXPECT_EQ(phase().kind, Kind::connecting);
    run([](SignalSession& s) { return s.reconnect("user requested"); });
    EXPECT_EQ(connection.count(), 2u);
    EXPECT_EQ(connection.disconnects, 1);
    EXPECT_EQ(socketState.connectionError(), std::nullopt);
}

TEST_F(SignalSessionTest, ConnectedAndDisconnectedEventsSetTheStateAndPhase) {
    run(start);
    socketState.setRetryCount(3);
    run([](SignalSession& s) { return s.handleConnected("sid-1"); });
    EXPECT_EQ(phase().kind, Kind::connected);
    EXPECT_TRUE(socketState.isConnected());
    EXPECT_EQ(socketState.retryCount(), 0);
    EXPECT_TRUE(socketState.lastConnectedAt().has_value());
    run([](SignalSession& s) { return s.handleDisconnected("transport close"); });
    EXPECT_EQ(phase().kind, Kind::idle);
    EXPECT_FALSE(socketState.isConnected());
    EXPECT_EQ(connection.count(), 1u);  // no reconnection by itself
}

TEST_F(SignalSessionTest, ReconnectKeepsAManualChoiceAndProbesAProbedOneAgain) {
    run(start);
    EXPECT_EQ(probes, 1);
    run([](SignalSession& s) { return s.reconnect("user requested"); });
    EXPECT_EQ(probes, 2);
    run([this](SignalSession&) -> awaitable<void> { co_await manager->setManualServer(url("https://manual.test/")); });
    run([](SignalSession& s) { return s.reconnect("user requested"); });
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(connection.connects.back().first, "https://manual.test/");
}
