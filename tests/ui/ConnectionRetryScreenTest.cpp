// The connection-unavailable face as the signalling session drives it: the
// session's own reconnection attempts count up on the screen while the server
// is away, and the face clears when a connection comes.

#include "WindowHarness.h"
#include "core/logging/AppLogger.h"
#include "core/state/RoomState.h"
#include "core/state/SocketState.h"
#include "platform/defaults/MemoryDefaults.h"
#include "signalling/ServerManager.h"
#include "signalling/SignalSession.h"
#include "support/FakeSignalConnection.h"
#include "support/RunOnMain.h"

#include <atomic>

namespace korvalinth::ui {
namespace {

using namespace std::chrono_literals;
using Event = signalling::SocketClient::ServerEvent;
using korvalinth::testing::FakeConnection;
using korvalinth::testing::FakeTokens;
using korvalinth::testing::pumpUntil;

// Runs a real SignalSession against a fake connection and checks what the main window shows as the
// link drops, is refused and returns. The session writes its state to socket_, which the
// environment hands to the screen, so the checks on texts and visible items see the session's own
// progress. Waits between attempts go through wait(), which blocks on a pair of counters until the
// test allows one more. The expected server answer must therefore be set with serverAnswers()
// before an attempt is let go.
class ConnectionRetryScreenTest : public WindowHarness {
protected:
    void SetUp() override {
        env_ = createFixtureEnv();
        ASSERT_TRUE(env_);
        // The environment gets the same SocketState that session_ writes to, and before
        // showWindow() builds the screen over it.
        env_->setProperty("socket", QVariant::fromValue<QObject*>(&socket_));
    }
    void TearDown() override {
        // The window goes first because it shows env_, which lives until the fixture ends.
        // Stopping the runtime next keeps session coroutines from running while the members they
        // refer to are destroyed.
        window_.reset();
        rt_.stop();
    }

    // Each attempt's wait passes only when the test lets one more go.
    awaitable<void> wait(std::chrono::steady_clock::duration) {
        while (passed_ >= allowed_) co_await runtime::sleepFor(2ms);
        // Each passed wait uses up one permit: with allowed_ at 1 the first wait gets through and
        // makes passed_ 1, so the next one holds again.
        ++passed_;
    }
    void letOneAttemptGo() { ++allowed_; }
    void serverAnswers(std::optional<FakeConnection::EventValue> first) {
        // The lambda keeps its own copy of the answer, which stays in force for later connects
        // until the next call replaces it.
        connection_.greet = [first] { return first; };
    }
    void start() {
        testing::runOnMain(rt_, [this]() -> awaitable<void> { co_await session_.start(); });
    }

    runtime::Runtime rt_{2};
    MemoryDefaults defaults_;
    FakeTokens tokens_;
    FakeConnection connection_;
    SocketState socket_;
    RoomState room_;
    std::atomic<int> allowed_{0}, passed_{0};
    ServerManager servers_{rt_.pool(), {boost::urls::url("https://signal.korvalinth.test/")},
                           [](boost::urls::url, std::chrono::steady_clock::duration) -> awaitable<bool> { co_return true; },
                           defaults_};
    // Declared after the objects it refers to, so it is destroyed before them. The injected wait
    // ignores the length the session asks for, so real delays never slow the test.
    SignalSession session_{{rt_.pool(), rt_.main(), servers_, tokens_, connection_, socket_, room_, AppLogger::shared(),
                            [this](std::chrono::steady_clock::duration length) { return wait(length); },
                            [] { return 0.5; }}};
    std::unique_ptr<QObject> env_;
};

TEST_F(ConnectionRetryScreenTest, TheSessionsAttemptsShowAsRetryingAndClearOnConnect) {
    serverAnswers(Event::Connected{"sid-1"});
    start();
    showWindow(env_.get());
    ASSERT_TRUE(pumpUntil([&] { return socket_.isConnected(); }));
    settle();
    EXPECT_TRUE(shown("splitView"));
    EXPECT_FALSE(shown("networkErrorView"));

    // The server goes: the first attempt waits, then each one is refused.
    serverAnswers(Event::ConnectError{"websocket error"});
    // Sent only after the refusal is in place, so no retry can meet the earlier greeting. The
    // count is already 1 while the first retry still waits for its permit.
    connection_.push(Event::Disconnected{"transport close"});
    ASSERT_TRUE(pumpUntil([&] { return socket_.retryCount() == 1; }));
    settle();
    EXPECT_TRUE(shown("networkErrorView"));
    EXPECT_TRUE(shown("retryRow"));
    EXPECT_EQ(text("retryText"), "Retrying… (1)");
    EXPECT_FALSE(shown("connectionErrorText"));
    for (int attempt = 2; attempt <= 3; ++attempt) {
        letOneAttemptGo();
        // Letting retry 1 go makes it fail, and the count moves to 2 as the next wait begins; the
        // second pass brings it to 3.
        ASSERT_TRUE(pumpUntil([&] { return socket_.retryCount() == attempt; })) << attempt;
        settle();
        EXPECT_EQ(text("retryText"), QStringLiteral("Retrying… (%1)").arg(attempt));
        EXPECT_TRUE(shown("connectionErrorText"));
        EXPECT_EQ(text("connectionErrorText"), "websocket error");
    }
    screenshot("connection-unavailable-retrying");

    // It comes back: the next attempt connects and the split view returns.
    serverAnswers(Event::Connected{"sid-2"});
    letOneAttemptGo();
    ASSERT_TRUE(pumpUntil([&] { return socket_.isConnected(); }));
    settle();
    EXPECT_EQ(socket_.retryCount(), 0);
    EXPECT_EQ(socket_.connectionError(), std::nullopt);
    EXPECT_FALSE(shown("networkErrorView"));
    EXPECT_TRUE(shown("splitView"));
    // One first connection, two refused retries and the one that succeeded make 4.
    EXPECT_EQ(connection_.count(), 4u);
    screenshot("connection-back-after-retrying");
}

}  // namespace
}  // namespace korvalinth::ui
