#include "signalling/SignalSession.h"

#include "platform/defaults/MemoryDefaults.h"
#include "platform/runtime/Timing.h"
#include "core/logging/LogStore.h"
#include "support/FakeSignalConnection.h"
#include "support/LoggedLines.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace korvalinth;
using namespace std::chrono_literals;
using boost::urls::url;
using korvalinth::testing::FakeConnection;
using korvalinth::testing::FakeTokens;
using korvalinth::testing::loggedTimes;
using korvalinth::testing::loggedTimesStartingWith;
using korvalinth::testing::pumpUntil;
using korvalinth::testing::runOnMain;
using korvalinth::testing::spawnNow;
using Kind = SignalSession::PhaseKind;
using Event = signalling::SocketClient::ServerEvent;
namespace bj = boost::json;

namespace {

const url kServer("https://signal.test/");

// The clock of the reconnection waits: each wait is recorded and, once the
// waits are let go, passes at once and moves the fake time on by its length.
// A held wait ends only when let go or cancelled.
class FakeClock {
public:
    // The length is recorded before the hold, so one entry in waits() tells a test that a retry is
    // scheduled and still pending. The time moves on only after the hold, so a cancelled wait
    // leaves now() unchanged.
    awaitable<void> wait(std::chrono::steady_clock::duration length) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(length);
        {
            // The lock ends with this block, before the first suspension. A std::mutex must be
            // unlocked by the thread that locked it, and a coroutine may resume on another one;
            // holding it would also block waits() during a held wait.
            std::lock_guard lock(mutex_);
            waits_.push_back(ms);
        }
        while (held) co_await runtime::sleepFor(2ms);
        std::lock_guard lock(mutex_);
        now_ += ms;
    }
    std::vector<std::chrono::milliseconds> waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    std::chrono::milliseconds now() {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Clears the records but leaves held as it is, so a test sets that separately.
    void restart() {
        std::lock_guard lock(mutex_);
        waits_.clear();
        now_ = {};
    }

    // Held from the beginning, so in tests that do not touch it a scheduled retry stays pending
    // and cannot add a connect to the counts.
    std::atomic<bool> held{true};

private:
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> waits_;
    std::chrono::milliseconds now_{0};
};

class SignalSessionTest : public ::testing::Test {
protected:
    SignalSessionTest() {
        // The log store is shared by the whole process, and some tests count its lines, so those
        // of earlier tests have to go.
        LogStore::shared().clear();
        // With a single candidate, each validation adds exactly one to probes.
        manager = std::make_unique<ServerManager>(
            rt.pool(), std::vector<url>{kServer},
            [this](url, std::chrono::steady_clock::duration) -> awaitable<bool> {
                ++probes;
                co_await runtime::sleepFor(probeDelay);
                co_return healthy.load();
            },
            defaults);
        session = std::make_unique<SignalSession>(SignalSession::Collaborators{
            rt.pool(), rt.main(), *manager, tokens, connection, socketState, room, AppLogger::shared(),
            [clock = &clock](std::chrono::steady_clock::duration length) { return clock->wait(length); },
            [this] { return jitter.load(); }});
        QObject::connect(&socketState, &SocketState::retryCountChanged,
                         [this] { retryCounts.push_back(socketState.retryCount()); });
    }
    // Nothing runs on after the test: a held wait would outlive the clock.
    void TearDown() override { rt.stop(); }

    void run(std::function<awaitable<void>(SignalSession&)> op) {
        runOnMain(rt, [&]() -> awaitable<void> { co_await op(*session); });
    }
    SignalSession::Phase phase() {
        return runOnMain(rt, [&]() -> awaitable<SignalSession::Phase> { co_return co_await session->phase(); });
    }
    // Starts `op` now and returns its outcome without waiting for it.
    auto begin(std::function<awaitable<void>(SignalSession&)> op) {
        // The operation is captured by value because begin returns while the coroutine may still
        // be running, when a reference to the parameter would dangle.
        return spawnNow(rt.main(), [this, op]() -> awaitable<void> { co_await op(*session); });
    }

    // start and stop are wrapped as plain functions so that they can be passed by name to run and
    // begin and stored in the case tables.
    static awaitable<void> start(SignalSession& s) { return s.start(); }
    static awaitable<void> stop(SignalSession& s) { return s.stop(); }

    runtime::Runtime rt{4};
    MemoryDefaults defaults;
    FakeTokens tokens;
    FakeConnection connection;
    SocketState socketState;
    RoomState room;
    FakeClock clock;
    std::atomic<double> jitter{0.0};
    // Declared after the collaborators they are built on, so these two are destroyed first, the
    // session before the manager it uses.
    std::unique_ptr<ServerManager> manager;
    std::unique_ptr<SignalSession> session;
    std::atomic<bool> healthy{true};
    std::chrono::milliseconds probeDelay{0};
    std::atomic<int> probes{0};
    std::vector<int> retryCounts;  // every value retryCount took, in order
};

}  // namespace

// No event is pushed, so the phase stays at connecting: the connection counts as up only once a
// Connected event arrives. The second start finds that phase and neither connects nor probes its
// way to another connection.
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
    // Leftovers of an earlier session, put there so that the test can see a signed-out start clear
    // them.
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
    // The failed choice is not remembered: the first start probed once and the second probed
    // again.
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
        // Drops a choice an earlier case may have made. With a fresh one the start would not
        // probe, and the second case would have no wait for the stop to fall into.
        run([this](SignalSession&) -> awaitable<void> { co_await manager->clearCache(); });
        auto started = begin(start);
        // Stops only once the start is known to be inside the wait under test; an earlier stop
        // would prove nothing about it.
        ASSERT_TRUE(pumpUntil([&] { return c.tokenDelay.count() > 0 ? tokens.asked > 0 : probes > 0; }));
        run(stop);
        ASSERT_TRUE(pumpUntil([&] { return started->done; }));
        EXPECT_FALSE(started->error);
        EXPECT_EQ(connection.count(), 0u);
        EXPECT_EQ(phase().kind, Kind::idle);
        // Both counters go back to zero, or the next case's check that its start is waiting would
        // be met by old calls.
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
    // Later probes answer at once, so the newer start can finish without a long wait.
    probeDelay = 0ms;
    auto newer = begin([](SignalSession& s) { return s.reconnect("user requested"); });
    ASSERT_TRUE(pumpUntil([&] { return older->done && newer->done; }));
    EXPECT_FALSE(older->error);
    EXPECT_FALSE(newer->error);
    EXPECT_EQ(connection.count(), 1u);
    EXPECT_EQ(socketState.connectionError(), std::nullopt);
    EXPECT_EQ(phase().kind, Kind::connecting);
}

// The clock holds the session's own retry back, so a second connect could come only from the calls
// made here. After a connection error the phase is still connecting, which is why a plain start
// does nothing, while reconnect drops the old connection, clears the error text and connects
// again.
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
    // A count left over from earlier failures, to show that a Connected event sets it back to 0.
    socketState.setRetryCount(3);
    connection.push(Event::Connected{"sid-1"});
    ASSERT_TRUE(pumpUntil([&] { return socketState.isConnected(); }));
    EXPECT_EQ(phase().kind, Kind::connected);
    EXPECT_EQ(socketState.retryCount(), 0);
    EXPECT_TRUE(socketState.lastConnectedAt().has_value());
    // The room must outlive the drop: losing the connection resets the connected flag and the
    // phase but not the current room.
    room.setCurrentRoomId("room-1");
    connection.push(Event::Disconnected{"transport close"});
    ASSERT_TRUE(pumpUntil([&] { return !socketState.isConnected(); }));
    EXPECT_EQ(phase().kind, Kind::idle);
    EXPECT_FALSE(socketState.isConnected());
    EXPECT_EQ(connection.count(), 1u);  // the retry waits
    EXPECT_EQ(room.currentRoomId(), "room-1");
}

// The first start probes once. A reconnect discards the probed choice, so the count becomes 2.
// After a manual choice a further reconnect keeps it and the count stays at 2.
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
    // Emptied by hand so that the event alone has to fill it again. Unlike the stray one, it names
    // the room this connection has joined, so it counts.
    room.setCurrentRoomId(std::nullopt);
    connection.push(Event::JoinRoomSuccess{"room-7"});
    ASSERT_TRUE(pumpUntil([&] { return room.currentRoomId() == "room-7"; }));
}

// A refused join and an ack that cannot be read both end joinRoom with an exception, and the phase
// and room stay as they were. That is also why all cases can share one start.
TEST_F(SignalSessionTest, RefusedAndMalformedAcknowledgementsChangeNothing) {
    struct Case {
        bj::array ack;
        std::string description;
    };
    // A refusal is described by the ack's message, or by "unknown" when it has none. An ack whose
    // first value is no object, or that has no value at all, is quoted whole as malformed.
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
        // begin keeps the exception in the outcome, where its text can be compared.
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

// Unlike joinRoom, registerDevice does not throw on a refusal: the ack comes back with its status
// and reason for the caller to judge. The session is not started here, and both requests still
// reach the connection.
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

// With no handler set the session replies to the request itself, so the other side gets an error
// at once and is not left without an answer.
TEST_F(SignalSessionTest, ALinkRequestWithoutAHandlerIsRefusedAsNotReady) {
    run(start);
    std::optional<bj::array> reply;
    std::mutex replyMutex;
    // The reply may be made on another thread than the test's, so it is written and polled under
    // the lock.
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
    // The handlers are in place before the start, so no pushed event can arrive ahead of them.
    run([&](SignalSession& s) -> awaitable<void> {
        co_await s.setOnReadyToLink([&](signalling::ReadyToLinkPayload p, SignalSession::AckHandler) -> awaitable<void> {
            note("link " + p.from);
            // Keeps the link request open while both room messages are already pushed. If events
            // were handled side by side, "message r1" would be noted before "link done".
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

using Wait = std::chrono::milliseconds;
using Waits = std::vector<std::chrono::milliseconds>;

// Every attempt meets a server that is down until three minutes have passed on
// the fake clock: first from the start's connection error, then again from a
// drop of the connection that came back, with the longest jitter.
TEST_F(SignalSessionTest, AServerDownForThreeMinutesIsTriedAfterWaitsDoublingToAMinute) {
    struct Case {
        const char* failure;
        double jitter;
        Waits waits;
    };
    const std::vector<Case> cases = {
        {"connection error at start", 0.0, {1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 32000ms, 60000ms, 60000ms}},
        {"connection dropped", 1.0, {1200ms, 2400ms, 4800ms, 9600ms, 19200ms, 38400ms, 72000ms, 72000ms}},
    };
    std::atomic<int> attemptsDuringRefresh{0};
    connection.greet = [&]() -> std::optional<FakeConnection::EventValue> {
        if (tokens.refreshes != tokens.refreshesDone) ++attemptsDuringRefresh;
        if (clock.now() < 180s) return Event::ConnectError{"xhr poll error"};
        return Event::Connected{"sid"};
    };
    tokens.refreshDelay = 20ms;
    clock.held = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        clock.restart();
        retryCounts.clear();
        jitter = c.jitter;
        const auto connectsBefore = connection.count();
        if (connectsBefore == 0) {
            run(start);
        } else {
            connection.push(Event::Disconnected{"transport close"});
        }
        ASSERT_TRUE(pumpUntil([&] { return socketState.isConnected() && !retryCounts.empty() && retryCounts.back() == 0; }));
        EXPECT_EQ(clock.waits(), c.waits);
        EXPECT_EQ(retryCounts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 0}));
        EXPECT_EQ(connection.count() - connectsBefore, connectsBefore == 0 ? 9u : 8u);
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            EXPECT_EQ(loggedTimes("reconnect attempt " + std::to_string(i + 1) + " in " +
                                  std::to_string(c.waits[i].count()) + " ms"),
                      1);
        }
        LogStore::shared().clear();
    }
    // One forced token refresh per outage, each attempt after it once it had ended.
    EXPECT_EQ(attemptsDuringRefresh, 0);
    EXPECT_EQ(tokens.refreshes, 2);
    EXPECT_EQ(phase().kind, Kind::connected);
}

// Which connection errors force a token refresh before the next attempt: one
// that reads as the server refusing the token, every time; any other only as
// the first of an outage (the token may be the cause), not again until a
// connection has been established.
TEST_F(SignalSessionTest, AConnectionErrorForcesATokenRefreshWhenItReadsAsATokenRefusalOrOncePerOutage) {
    struct Case {
        const char* error;
        bool refreshes;
    };
    const std::vector<std::vector<Case>> outages = {
        {{"xhr poll error", true},
         {"xhr poll error", false},
         {"websocket error", false},
         {"timeout", false},
         {"Authentication error", true},
         {"connect ECONNREFUSED 127.0.0.1:8791", false},
         {"invalid token", true},
         {"jwt expired: auth_token rejected", true},
         {"No token provided", true},
         {"MISSING_TOKEN", true},
         {"server error", false}},
        {{"Authentication failed", true}, {"xhr poll error", false}},
        {{"websocket error", true}},
    };
    std::mutex mutex;
    std::vector<std::string> errors;      // the first events still to come, in order
    std::vector<int> refreshesAtConnect;  // the refreshes done before each attempt
    connection.greet = [&]() -> std::optional<FakeConnection::EventValue> {
        std::lock_guard lock(mutex);
        refreshesAtConnect.push_back(tokens.refreshesDone);
        if (errors.empty()) return Event::Connected{"sid"};
        auto error = errors.front();
        errors.erase(errors.begin());
        return Event::ConnectError{error};
    };
    clock.held = false;
    for (std::size_t outage = 0; outage < outages.size(); ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage + 1));
        {
            std::lock_guard lock(mutex);
            refreshesAtConnect.clear();
            for (const auto& c : outages[outage]) errors.emplace_back(c.error);
        }
        if (outage == 0) {
            run(start);
        } else {
            connection.push(Event::Disconnected{"transport close"});
        }
        ASSERT_TRUE(pumpUntil([&] {
            std::lock_guard lock(mutex);
            return errors.empty() && socketState.isConnected() && socketState.retryCount() == 0;
        }));
        std::lock_guard lock(mutex);
        ASSERT_EQ(refreshesAtConnect.size(), outages[outage].size() + 1);  // one attempt per error, then the connection
        for (std::size_t i = 0; i < outages[outage].size(); ++i) {
            EXPECT_EQ(refreshesAtConnect[i + 1] - refreshesAtConnect[i], outages[outage][i].refreshes ? 1 : 0)
                << outages[outage][i].error;
        }
    }
}

// Each case ends connected again, which resets the backoff, so every failure is followed by a wait
// of 1000 ms with retry count 1. A plain drop shows no error text; the other failures show theirs
// while the retry waits.
TEST_F(SignalSessionTest, ADropOrAnAttemptThatFailsIsRetriedAfterASecond) {
    struct Case {
        const char* failure;
        std::function<void()> fail;  // makes the next attempt fail, or drops the connection made
        std::optional<std::string> shownError;
    };
    const std::vector<Case> cases = {
        {"dropped", [this] { connection.push(Event::Disconnected{"transport close"}); }, std::nullopt},
        {"no healthy server", [this] { healthy = false; }, "noCandidates"},
        {"token refresh failed", [this] { tokens.unreachable = true; }, "token refresh failed: console unreachable"},
        {"transport error",
         [this] { connection.greet = []() -> std::optional<FakeConnection::EventValue> {
             throw std::runtime_error("no route to host");
         }; },
         "no route to host"},
    };
    run(start);
    connection.push(Event::Connected{"sid"});
    ASSERT_TRUE(pumpUntil([&] { return socketState.isConnected(); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        clock.restart();
        clock.held = true;
        c.fail();
        // The drop has already happened, but the other cases have only prepared a failure. A
        // reconnect is needed to run into it, and it also discards the probed server so that the
        // health check is made again.
        if (c.shownError) run([](SignalSession& s) { return s.reconnect("user requested"); });
        ASSERT_TRUE(pumpUntil([&] { return clock.waits().size() == 1; }));
        EXPECT_EQ(clock.waits(), Waits{1000ms});
        ASSERT_TRUE(pumpUntil([&] { return socketState.retryCount() == 1; }));
        EXPECT_EQ(socketState.connectionError(), c.shownError);
        EXPECT_FALSE(socketState.isConnected());
        EXPECT_EQ(phase().kind, Kind::idle);

        // Everything is put right while the retry is still held, so the one pending attempt must
        // succeed, with exactly one more connect and no further wait.
        healthy = true;
        tokens.unreachable = false;
        connection.greet = [] { return std::optional<FakeConnection::EventValue>(Event::Connected{"sid"}); };
        const auto connects = connection.count();
        clock.held = false;
        ASSERT_TRUE(pumpUntil([&] { return socketState.isConnected() && socketState.retryCount() == 0; }));
        EXPECT_EQ(connection.count(), connects + 1);
        EXPECT_EQ(socketState.connectionError(), std::nullopt);
        EXPECT_EQ(clock.waits().size(), 1u);
    }
}

// While an attempt waits: a stop, a reconnect (as the watchers and the screens
// make) and a start each leave one attempt at most; the wait's own attempt never comes.
TEST_F(SignalSessionTest, AStopReconnectOrStartWhileAnAttemptWaitsCancelsIt) {
    struct Case {
        const char* call;
        std::function<awaitable<void>(SignalSession&)> op;
        std::size_t connectsAfter;  // on top of the dropped one
        Kind phaseAfter;
    };
    // After a drop the phase is idle, so both reconnect and start connect at once, while stop
    // leaves the session idle without a connect.
    const std::vector<Case> cases = {
        {"stop", stop, 0, Kind::idle},
        {"reconnect", [](SignalSession& s) { return s.reconnect("network restored"); }, 1, Kind::connecting},
        {"start", start, 1, Kind::connecting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        clock.restart();
        clock.held = true;
        run(start);
        connection.push(Event::Connected{"sid"});
        ASSERT_TRUE(pumpUntil([&] { return socketState.isConnected(); }));
        connection.push(Event::Disconnected{"transport close"});
        ASSERT_TRUE(pumpUntil([&] { return clock.waits().size() == 1; }));
        const auto dropped = connection.count();
        run(c.op);
        EXPECT_EQ(connection.count(), dropped + c.connectsAfter);  // at once, not after the wait
        clock.held = false;
        // The condition cannot be met, so this only runs the loop for 100 ms, giving a retry that
        // was not cancelled time to show up in the count.
        pumpUntil([] { return false; }, 100ms);
        EXPECT_EQ(connection.count(), dropped + c.connectsAfter);
        EXPECT_EQ(phase().kind, c.phaseAfter);
        EXPECT_EQ(clock.now(), 0ms);  // the wait never passed
        // Leaves the session idle, so that the start of the next case really connects.
        run(stop);
    }
    // A start while a connection error's attempt waits does not make a second one.
    clock.restart();
    clock.held = true;
    run(start);
    connection.push(Event::ConnectError{"refused"});
    ASSERT_TRUE(pumpUntil([&] { return clock.waits().size() == 1; }));
    const auto failed = connection.count();
    // Differs from the start after a drop: a connection error leaves the phase at connecting, so
    // this call returns at once and the pending attempt remains the only one.
    run(start);
    EXPECT_EQ(connection.count(), failed);
    clock.held = false;
    ASSERT_TRUE(pumpUntil([&] { return connection.count() == failed + 1; }));
    pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(connection.count(), failed + 1);

    // A stop during a connection error's token refresh: no attempt is scheduled after it.
    run(stop);
    clock.restart();
    clock.held = false;
    // Makes the refresh long enough for the stop to fall inside it, before any wait is scheduled.
    tokens.refreshDelay = 200ms;
    run(start);
    const auto refreshing = tokens.refreshes.load();
    connection.push(Event::ConnectError{"refused"});
    ASSERT_TRUE(pumpUntil([&] { return tokens.refreshes == refreshing + 1; }));
    run(stop);
    // Lets the refresh run to its end, the point at which a session that had not been stopped
    // would schedule its retry.
    ASSERT_TRUE(pumpUntil([&] { return tokens.refreshesDone == tokens.refreshes; }));
    pumpUntil([] { return false; }, 100ms);
    EXPECT_TRUE(clock.waits().empty());
    // One connect came from the retry let go above and one from the last start; the stopped
    // session adds none.
    EXPECT_EQ(connection.count(), failed + 2);
}

TEST_F(SignalSessionTest, SignedOutNothingIsAttemptedAndTheRetryCountClears) {
    // Signed out from the start: no attempt, no wait.
    tokens.token.reset();
    clock.held = false;
    run(start);
    pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(connection.count(), 0u);
    EXPECT_TRUE(clock.waits().empty());
    EXPECT_EQ(loggedTimesStartingWith("reconnect attempt "), 0);

    // Signed out while an attempt waits: the sign-out's reconnect cancels it and clears the count.
    tokens.token = "host-token";
    clock.held = true;
    run(start);
    connection.push(Event::Disconnected{"transport close"});
    ASSERT_TRUE(pumpUntil([&] { return socketState.retryCount() == 1; }));
    tokens.token.reset();
    // Without a token this reconnect ends the pending wait and sets the count to 0 but opens no
    // connection, so the only connect is the earlier start.
    run([](SignalSession& s) { return s.reconnect("signed out"); });
    clock.held = false;
    pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(connection.count(), 1u);
    // The cancelled wait still counts as one, because a wait is recorded when it begins.
    EXPECT_EQ(clock.waits().size(), 1u);
    EXPECT_EQ(socketState.retryCount(), 0);
    EXPECT_EQ(phase().kind, Kind::idle);
}

// A failed attempt had no connection to lose; a dropped one did, and a
// reconnect replaces the connection: both are reported.
TEST_F(SignalSessionTest, ADroppedConnectionAndAReconnectAreReportedAsLost) {
    std::atomic<int> lost{0};
    run([&](SignalSession& s) -> awaitable<void> {
        co_await s.setOnConnectionLost([&]() -> awaitable<void> {
            ++lost;
            co_return;
        });
    });
    run(start);
    connection.push(Event::ConnectError{"refused"});
    ASSERT_TRUE(pumpUntil([&] { return clock.waits().size() == 1; }));
    EXPECT_EQ(lost, 0);
    run([](SignalSession& s) { return s.reconnect("user requested"); });
    EXPECT_EQ(lost, 1);
    connection.push(Event::Connected{"sid"});
    connection.push(Event::Disconnected{"transport close"});
    ASSERT_TRUE(pumpUntil([&] { return lost == 2; }));
    EXPECT_EQ(socketState.retryCount(), 1);
}
