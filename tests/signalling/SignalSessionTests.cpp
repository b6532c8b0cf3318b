#include "signalling/SignalSession.h"

#include "platform/defaults/MemoryDefaults.h"
#include "platform/runtime/Timing.h"
#include "support/FakeSignalConnection.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace korvalinth;
using namespace std::chrono_literals;
using boost::urls::url;
using korvalinth::testing::FakeConnection;
using korvalinth::testing::FakeTokens;
using korvalinth::testing::pumpUntil;
using korvalinth::testing::runOnMain;
using korvalinth::testing::spawnNow;
using Kind = SignalSession::PhaseKind;
using Event = signalling::SocketClient::ServerEvent;
namespace bj = boost::json;

namespace {

const url kServer("https://signal.test/");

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
            rt.pool(), rt.main(), *manager, tokens, connection, socketState, room, AppLogger::shared()});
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
    RoomState room;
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
    connection.push(Event::ConnectError{"refused"});
    ASSERT_TRUE(pumpUntil([&] { return socketState.connectionError() == "refused"; }));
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
    connection.push(Event::Connected{"sid-1"});
    ASSERT_TRUE(pumpUntil([&] { return socketState.isConnected(); }));
    EXPECT_EQ(phase().kind, Kind::connected);
    EXPECT_EQ(socketState.retryCount(), 0);
    EXPECT_TRUE(socketState.lastConnectedAt().has_value());
    room.setCurrentRoomId("room-1");
    connection.push(Event::Disconnected{"transport close"});
    ASSERT_TRUE(pumpUntil([&] { return !socketState.isConnected(); }));
    EXPECT_EQ(phase().kind, Kind::idle);
    EXPECT_FALSE(socketState.isConnected());
    EXPECT_EQ(connection.count(), 1u);  // no reconnection by itself
    EXPECT_EQ(room.currentRoomId(), "room-1");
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

// The host's own join is the only one that makes a room current; a stray
// success would otherwise refuse every later link as busy.
TEST_F(SignalSessionTest, AJoinSuccessCountsOnlyForTheRoomThisConnectionJoins) {
    run(start);
    connection.push(Event::JoinRoomSuccess{"stray"});
    connection.push(Event::RoomUsers{{"marker", {}, 0}});
    ASSERT_TRUE(pumpUntil([&] { return phase().kind != Kind::connecting || connection.count() == 1; }));
    run([](SignalSession& s) -> awaitable<void> { co_await s.phase(); });
    EXPECT_EQ(room.currentRoomId(), std::nullopt);
    EXPECT_EQ(phase().kind, Kind::connecting);

    run([](SignalSession& s) { return s.joinRoom("room-7"); });
    EXPECT_EQ(room.currentRoomId(), "room-7");
    EXPECT_TRUE(room.sessionStartTime().has_value());
    EXPECT_EQ(phase(), (SignalSession::Phase{Kind::inSession, "room-7"}));
    EXPECT_EQ(connection.sent.back(), (std::pair<std::string, bj::value>{"join-room", "room-7"}));
    room.setCurrentRoomId(std::nullopt);
    connection.push(Event::JoinRoomSuccess{"room-7"});
    ASSERT_TRUE(pumpUntil([&] { return room.currentRoomId() == "room-7"; }));
}

TEST_F(SignalSessionTest, RefusedAndMalformedAcknowledgementsChangeNothing) {
    struct Case {
        bj::array ack;
        std::string description;
    };
    const std::vector<Case> cases = {
        {{bj::object{{"status", "business_error"}}}, "Join room failed: unknown"},
        {{bj::object{{"status", "error"}, {"message", "full"}}}, "Join room failed: full"},
        {{"NOT AN OBJECT"}, "Malformed ack: [\"NOT AN OBJECT\"]"},
        {{}, "Malformed ack: []"},
    };
    run(start);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        connection.answer = [&](auto&, auto&) { return c.ack; };
        auto outcome = begin([](SignalSession& s) { return s.joinRoom("room-1"); });
        ASSERT_TRUE(pumpUntil([&] { return outcome->done; }));
        ASSERT_TRUE(outcome->error);
        try {
            std::rethrow_exception(outcome->error);
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.description);
        }
        EXPECT_EQ(phase().kind, Kind::connecting);
        EXPECT_EQ(room.currentRoomId(), std::nullopt);
    }
}

TEST_F(SignalSessionTest, DeviceRequestsGoOutUnderTheirNamesAndReturnTheAck) {
    connection.answer = [](auto&, auto&) {
        return bj::array{bj::object{{"status", "error"}, {"reason", "conflict"}}};
    };
    auto ack = runOnMain(rt, [&]() -> awaitable<signalling::SocketAck> {
        signalling::RegisterDevicePayload payload{"ABC123", "XYZ789", "uuid-1"};
        co_return co_await session->registerDevice(std::move(payload));
    });
    EXPECT_EQ(ack.status, signalling::AckStatus::error);
    EXPECT_EQ(ack.reason, "conflict");
    runOnMain(rt, [&]() -> awaitable<void> {
        std::string deviceId = "ABC123", code = "NEW456";
        co_await session->updateAccessCode(std::move(deviceId), std::move(code));
    });
    ASSERT_EQ(connection.sent.size(), 2u);
    EXPECT_EQ(connection.sent[0].first, "register-device");
    EXPECT_EQ(connection.sent[1].first, "update-access-code");
    EXPECT_EQ(connection.sent[1].second.at("accessCode"), "NEW456");
}

TEST_F(SignalSessionTest, ALinkRequestWithoutAHandlerIsRefusedAsNotReady) {
    run(start);
    std::optional<bj::array> reply;
    std::mutex replyMutex;
    signalling::SocketClient::AckHandler ack{[&](bj::array values) {
        std::lock_guard lock(replyMutex);
        reply = std::move(values);
    }};
    connection.push(Event::ReadyToLink{{"controller-1"}, ack});
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard lock(replyMutex);
        return reply.has_value();
    }));
    EXPECT_EQ(*reply, (bj::array{bj::object{{"status", "error"}, {"message", "RTC layer not ready"}}}));
}

TEST_F(SignalSessionTest, RoomMessagesDuringALinkRequestAreHandledAfterItInOrder) {
    std::vector<std::string> seen;
    std::mutex seenMutex;
    auto note = [&](std::string what) {
        std::lock_guard lock(seenMutex);
        seen.push_back(std::move(what));
    };
    run([&](SignalSession& s) -> awaitable<void> {
        co_await s.setOnReadyToLink([&](signalling::ReadyToLinkPayload p, SignalSession::AckHandler) -> awaitable<void> {
            note("link " + p.from);
            co_await runtime::sleepFor(50ms);
            note("link done");
        });
        co_await s.setOnRoomMessage([&](signalling::RoomMessageEnvelope e) -> awaitable<void> {
            note("message " + e.room);
            co_return;
        });
    });
    run(start);
    connection.push(Event::ReadyToLink{{"controller-1"}, {}});
    connection.push(Event::RoomMessage{{"r1", {}}});
    connection.push(Event::RoomMessage{{"r2", {}}});
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard lock(seenMutex);
        return seen.size() == 4;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"link controller-1", "link done", "message r1", "message r2"}));
}
