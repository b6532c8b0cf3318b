// The host's signalling road as it runs, against the local console and
// signalling servers inside the test's network namespace: the composition root
// with its real services, the test environment's gnome-keyring, the scripted
// browser and the "korvalinth:" scheme handler for sign-in, the veth link kvt0
// for the network monitor and python3-dbusmock's logind on a system bus of the
// test's own for the power monitor.

#include "account/AuthTokenBundle.h"
#include "account/Pkce.h"
#include "account/TokenStore.h"
#include "app/AppEnvironment.h"
#include "core/logging/LogStore.h"
#include "platform/runtime/Timing.h"
#include "support/CutPath.h"
#include "support/NodeServer.h"
#include "support/PrivateSystemBus.h"
#include "support/LoggedLines.h"
#include "support/RunOnMain.h"
#include "support/TestHttp.h"
#include "ui/UiActions.h"

#include <QTemporaryDir>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <iostream>
#include <set>
#include <utility>

namespace korvalinth {
namespace {

using namespace std::chrono_literals;
using testing::CutPath;
using testing::loggedTimes;
using testing::loggedTimesStartingWith;
using testing::NodeServer;
using testing::PrivateSystemBus;
using testing::pumpUntil;
using testing::runOnMain;
namespace bj = boost::json;

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class SignallingEndToEndTest : public ::testing::Test {
protected:
    SignallingEndToEndTest() {
        // Before anything opens the system bus: the power monitor's logind is the stand-in.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.address().toStdString().c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.path().toStdString().c_str(), 1);
        setenv("KORVALINTH_CONSOLE_URL", console.url().c_str(), 1);
        // The scripted browser comes first on the path, as the desktop's xdg-open.
        auto path = std::string(KORVALINTH_SOURCE_DIR "/tests/account/browser:") + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
    }

    void SetUp() override {
        ASSERT_TRUE(systemBus.hasLogind());
        ASSERT_TRUE(shell(KORVALINTH_SOURCE_DIR "/tools/install-scheme-handler " KORVALINTH_BINARY_DIR "/app/korvalinth"));
        forgetHost();
        LogStore::shared().clear();
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& entry : LogStore::shared().entries()) std::cerr << "log: " << entry.message << "\n";
        }
        forgetHost();
        rt.stop();
        env.reset();
        shell("ip link set kvt0 up && ip route replace default via 10.77.0.2 dev kvt0");
    }

    template <class F>
    runtime::AwaitedType<F> run(F f) {
        return runOnMain(rt, std::move(f), 30s);
    }

    // The keyring is the test run's, shared with other tests: no sign-in or
    // Access Code of the host before a test, none after it.
    void forgetHost() {
        run([this] { return keychain.remove(TokenStore::defaultService(), TokenStore::defaultAccount); });
        run([this] { return keychain.remove(AccessCodeStore::service(), AccessCodeStore::account); });
    }

    // One candidate down, one too slow to answer its health probe, one healthy.
    void startHost() {
        env = std::make_unique<AppEnvironment>(
            rt, std::vector<boost::urls::url>{boost::urls::url("http://127.0.0.1:9/"), boost::urls::url(slow.url()),
                                              boost::urls::url(signalling.url())});
        actions = qobject_cast<ui::UiActions*>(env->actions());
        ASSERT_TRUE(actions);
        env->start();
    }

    // A sign-in the host finds in the keychain at start: tokens the console
    // issued through its device login, approved by its test control.
    void storeSignIn() {
        const std::string verifier = pkce::randomURLSafeString(43);
        const bj::object metadata{{"deviceName", "host"}, {"platform", "Linux"}, {"appVersion", "0.0.0"}};
        auto attempt = control(console, "/api/auth/device/start",
                               {{"state", "s"},
                                {"code_challenge", pkce::sha256Base64URL(verifier)},
                                {"code_challenge_method", "S256"},
                                {"device_fingerprint", "fingerprint"},
                                {"device_metadata", metadata}});
        auto approved = control(console, "/test/approve", {{"attempt_id", attempt.at("attempt_id")}});
        auto tokens = control(console, "/api/auth/device/exchange",
                              {{"attempt_id", attempt.at("attempt_id")},
                               {"code", approved.at("code")},
                               {"code_verifier", verifier},
                               {"device_fingerprint", "fingerprint"},
                               {"machine_id", "machine"},
                               {"device_metadata", metadata}});
        const auto now = std::chrono::system_clock::now();
        AuthTokenBundle bundle{std::string(tokens.at("access_token").as_string()),
                               std::string(tokens.at("refresh_token").as_string()),
                               now + std::chrono::seconds(tokens.at("expires_in").to_number<int>()),
                               now + std::chrono::seconds(tokens.at("refresh_expires_in").to_number<int>()),
                               std::string(tokens.at("device_id").as_string()),
                               "user-1",
                               std::nullopt};
        TokenStore store(keychain, TokenStore::defaultService(), TokenStore::defaultAccount, AppLogger::shared());
        run([&] { return store.save(bundle); });
        secrets.insert({bundle.accessToken, bundle.refreshToken});
    }

    // The tokens of the sign-in now in the keychain.
    void rememberStoredTokens() {
        TokenStore store(keychain, TokenStore::defaultService(), TokenStore::defaultAccount, AppLogger::shared());
        auto bundle = run([&] { return store.load(); });
        ASSERT_TRUE(bundle);
        secrets.insert({bundle->accessToken, bundle->refreshToken});
    }

    // No Access Code or token has reached the log so far; then the log starts afresh.
    void checkAndClearLog() {
        if (env && env->identity.accessCode()) secrets.insert(*env->identity.accessCode());
        for (const auto& entry : LogStore::shared().entries()) {
            for (const auto& secret : secrets) EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
        }
        LogStore::shared().clear();
    }

    static bj::object control(const NodeServer& server, const std::string& path, bj::object body = {}) {
        auto answer = testing::postJson(server.port(), path, body);
        EXPECT_EQ(answer.status, 200) << path << ": " << bj::serialize(answer.body);
        return answer.body.is_object() ? answer.body.as_object() : bj::object{};
    }

    // For a request whose answer needs the host: the main thread runs on meanwhile.
    static bj::object controlWhileHostRuns(const NodeServer& server, const std::string& path, bj::object body) {
        auto answer = std::async(std::launch::async, [&] { return control(server, path, body); });
        pumpUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 20s);
        return answer.get();
    }

    // The signalling server's record of this host's device, if it has one.
    std::optional<bj::object> deviceOnServer(const std::string& deviceId) {
        const auto state = control(signalling, "/test/state");
        for (const auto& device : state.at("devices").as_array()) {
            if (device.at("deviceId") == deviceId.c_str()) return device.as_object();
        }
        return std::nullopt;
    }
    std::int64_t socketsOnServer() { return control(signalling, "/test/state").at("sockets").as_int64(); }

    std::optional<std::string> storedAccessCode() {
        auto read = run([this] { return keychain.read(AccessCodeStore::service(), AccessCodeStore::account); });
        if (read.status != keychain::KeychainStatus::success) return std::nullopt;
        secrets.insert(read.data);
        return read.data;
    }

    // True when `first` was logged and `then` after it.
    static bool loggedInOrder(const std::string& first, const std::string& then) {
        const auto& entries = LogStore::shared().entries();
        auto at = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.message == first; });
        return std::any_of(at, entries.end(), [&](const auto& entry) { return entry.message == then; });
    }

    // Connected, registered and identified since the log was last cleared.
    bool waitUntilRegistered(std::chrono::milliseconds limit = 30s) {
        return pumpUntil(
            [&] {
                return env->socket.isConnected() && loggedTimes("register-device success") > 0 &&
                       loggedTimes("device-identify success") > 0;
            },
            limit);
    }

    // `trigger` makes the host reconnect for `reason`, once.
    void expectReconnect(const std::string& reason, const std::function<void()>& trigger, bool connects = true) {
        SCOPED_TRACE(reason);
        checkAndClearLog();
        trigger();
        EXPECT_TRUE(pumpUntil([&] { return loggedTimes("SignalSession.reconnect: " + reason) > 0; }, 30s));
        if (connects) {
            EXPECT_TRUE(waitUntilRegistered());
            EXPECT_EQ(env->socket.serverURL(), signalling.url());
        }
        EXPECT_EQ(loggedTimes("SignalSession.reconnect: " + reason), 1);
    }

    // The waits of the reconnection attempts logged since the log was cleared, in order.
    static std::vector<std::chrono::milliseconds> loggedRetryWaits() {
        std::vector<std::chrono::milliseconds> waits;
        for (const auto& entry : LogStore::shared().entries()) {
            const std::string prefix = "reconnect attempt " + std::to_string(waits.size() + 1) + " in ";
            if (entry.message.starts_with(prefix))
                waits.emplace_back(std::stoll(entry.message.substr(prefix.size())));
        }
        return waits;
    }

    // A controller's link request through the server, answered by the host with success and a room.
    std::string linkController(const std::string& deviceId, const std::string& from) {
        const auto link = controlWhileHostRuns(signalling, "/test/ready-to-link", {{"deviceId", deviceId}, {"from", from}});
        EXPECT_TRUE(link.contains("answer")) << bj::serialize(link);
        if (!link.contains("answer")) return {};
        const auto& linked = link.at("answer").at(0).as_object();
        EXPECT_EQ(linked.at("status"), "success") << bj::serialize(linked);
        return linked.contains("roomId") ? std::string(linked.at("roomId").as_string()) : std::string();
    }

    // Takes the veth link down and up again, seeing the monitor go offline and online.
    void dropAndRestoreNetwork() {
        auto online = run([this] { return env->networkMonitor.onlineStream(); });
        auto next = [&] {
            return run([&]() -> awaitable<std::optional<bool>> {
                co_return co_await runtime::withTimeout(10s, [&] { return online.next(); });
            });
        };
        EXPECT_EQ(next(), true);
        ASSERT_TRUE(shell("ip link set kvt0 down"));
        EXPECT_EQ(next(), false);
        ASSERT_TRUE(shell("ip link set kvt0 up && ip route replace default via 10.77.0.2 dev kvt0"));
        EXPECT_EQ(next(), true);
    }

    PrivateSystemBus systemBus{true};
    QTemporaryDir config;
    NodeServer console{"console-server.js", {"--test-control"}};
    // Its device records outlive a restart, as a real server's do.
    NodeServer signalling{"signalling-server.js",
                          {"--test-control", "--state-file", config.filePath("signalling-devices.json").toStdString(),
                           "--ping-interval", "2000", "--ping-timeout", "2000"}};
    NodeServer slow{"signalling-server.js", {"--slow-health", "4000"}};
    runtime::Runtime rt{4};
    keychain::SecretServiceKeychain keychain{rt.main()};
    std::unique_ptr<AppEnvironment> env;
    ui::UiActions* actions = nullptr;
    std::set<std::string> secrets;  // Access Codes and tokens seen
};

TEST_F(SignallingEndToEndTest, ASignedInHostConnectsRegistersRepairsRotatesAndReconnectsOnEachTrigger) {
    storeSignIn();
    startHost();

    // Start: the healthy candidate, a Device ID and an Access Code, registered and identified.
    ASSERT_TRUE(waitUntilRegistered(60s));
    const auto firstRetrieval = std::chrono::steady_clock::now();
    EXPECT_EQ(env->socket.serverURL(), signalling.url());
    ASSERT_TRUE(env->identity.deviceId() && env->identity.accessCode());
    const std::string firstId = *env->identity.deviceId();
    auto device = deviceOnServer(firstId);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->at("accessCode"), env->identity.accessCode()->c_str());
    EXPECT_EQ(device->at("online"), true);
    EXPECT_EQ(storedAccessCode(), env->identity.accessCode());

    // Rotation: the server, the keychain and the screen hold the same new code.
    const std::string oldCode = *env->identity.accessCode();
    run([this] { return env->identityCoordinator.rotateAccessCode(); });
    ASSERT_TRUE(env->identity.accessCode());
    EXPECT_NE(*env->identity.accessCode(), oldCode);
    device = deviceOnServer(firstId);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->at("accessCode"), env->identity.accessCode()->c_str());
    EXPECT_EQ(storedAccessCode(), env->identity.accessCode());

    // A controller's link request reaches the host, whose acknowledgement comes back through the server.
    const auto link =
        controlWhileHostRuns(signalling, "/test/ready-to-link", {{"deviceId", firstId}, {"from", "controller-1"}});
    ASSERT_TRUE(link.contains("answer")) << bj::serialize(link);
    const auto& linked = link.at("answer").at(0).as_object();
    EXPECT_EQ(linked.at("status"), "success");
    const std::string roomId(linked.at("roomId").as_string());
    EXPECT_TRUE(pumpUntil([&] { return env->room.currentRoomId() == roomId; }));
    EXPECT_EQ(control(signalling, "/test/state").at("rooms").at(roomId), 1);

    // Room messages both ways: a ping to the room comes back as the host's pong; a bye ends the session.
    control(signalling, "/test/room-message", {{"room", roomId}, {"message", bj::object{{"type", "ping"}}}});
    bj::array fromHost;
    EXPECT_TRUE(pumpUntil([&] {
        const auto sent = control(signalling, "/test/room-messages");
        for (const auto& message : sent.at("messages").as_array()) fromHost.push_back(message);
        return !fromHost.empty();
    }));
    ASSERT_EQ(fromHost.size(), 1u) << bj::serialize(fromHost);
    EXPECT_EQ(fromHost[0].at("room"), roomId.c_str());
    EXPECT_EQ(fromHost[0].at("deviceId"), firstId.c_str());
    EXPECT_EQ(fromHost[0].at("message").at("type"), "pong");
    control(signalling, "/test/room-message", {{"room", roomId}, {"message", bj::object{{"type", "bye"}}}});
    EXPECT_TRUE(pumpUntil([&] { return !env->room.currentRoomId(); }));

    expectReconnect("network restored", [this] { dropAndRestoreNetwork(); });

    expectReconnect("system woke up", [this] {
        systemBus.prepareForSleep(true);
        systemBus.prepareForSleep(false);
    });

    // The server refuses the next registration as a conflict: one new Device ID,
    // asked for once the last request is ten seconds old.
    ASSERT_TRUE(pumpUntil([&] { return std::chrono::steady_clock::now() > firstRetrieval + 10500ms; }, 15s));
    control(signalling, "/test/refuse-next-register", {{"reason", "conflict"}});
    expectReconnect("user requested", [this] { actions->reconnect(QStringLiteral("user requested")); });
    EXPECT_EQ(loggedTimes("Re-applying deviceId due to conflict"), 1);
    EXPECT_EQ(loggedTimesStartingWith("Applied new deviceId="), 1);
    ASSERT_TRUE(env->identity.deviceId());
    const std::string secondId = *env->identity.deviceId();
    EXPECT_NE(secondId, firstId);
    EXPECT_EQ(loggedTimes("Applied new deviceId=" + secondId), 1);
    auto repaired = deviceOnServer(secondId);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->at("accessCode"), env->identity.accessCode()->c_str());
    EXPECT_EQ(storedAccessCode(), env->identity.accessCode());

    // A disconnect by the server: the host comes back by itself after the first wait.
    checkAndClearLog();
    control(signalling, "/test/drop");
    EXPECT_TRUE(pumpUntil([] { return loggedTimesStartingWith("socket disconnected reason=") > 0; }));
    EXPECT_TRUE(pumpUntil([] { return loggedTimesStartingWith("reconnect attempt 1 in ") == 1; }));
    EXPECT_TRUE(waitUntilRegistered(5s));
    EXPECT_EQ(loggedTimesStartingWith("SignalSession.reconnect: "), 0);
    EXPECT_EQ(env->socket.retryCount(), 0);
    EXPECT_EQ(socketsOnServer(), 1);

    // Signed out: the connection goes and nothing is attempted afterwards.
    expectReconnect("signed out", [this] { actions->signOut(); }, false);
    EXPECT_TRUE(pumpUntil([&] { return env->authState.phase() == AuthState::Phase::loggedOut; }));
    EXPECT_TRUE(pumpUntil([&] { return !env->socket.isConnected(); }));
    pumpUntil([] { return false; }, 3s);
    EXPECT_EQ(loggedTimesStartingWith("reconnect attempt "), 0);
    EXPECT_EQ(env->socket.retryCount(), 0);
    EXPECT_EQ(socketsOnServer(), 0);

    // Tokens that expire within the refresh margin: each connect refreshes first.
    control(console, "/test/tokens", {{"access_ttl", 30}});
    expectReconnect("signed in, upgrade to host token", [this] { actions->signIn(); });
    EXPECT_EQ(env->authState.phase(), AuthState::Phase::loggedIn);
    rememberStoredTokens();

    // The console refuses the next refresh (401): the host is signed out and reconnects for it.
    control(console, "/test/fail-next-refresh");
    expectReconnect("signed out", [this] { actions->reconnect(QStringLiteral("user requested")); }, false);
    EXPECT_TRUE(pumpUntil([&] { return env->authState.phase() == AuthState::Phase::loggedOut; }));
    EXPECT_TRUE(pumpUntil([&] { return socketsOnServer() == 0; }));
    EXPECT_FALSE(env->socket.isConnected());
    checkAndClearLog();

    // A second run of start (a second window) adds two more watchers. The
    // first network watcher keeps running, so a restore now reconnects twice;
    // the power monitor's restart ended the first wake watcher, so a wake
    // still reconnects once.
    env->start();
    // Its sequence ends with the signalling start, after the identity bootstrap.
    ASSERT_TRUE(pumpUntil([] {
        return loggedInOrder("IdentityCoordinator.bootstrap", "not signed in; host session requires login, skip connect");
    }));
    pumpUntil([] { return false; }, 500ms);  // the new watchers subscribe
    EXPECT_EQ(loggedTimes("AppEnvironment.start"), 1);
    dropAndRestoreNetwork();
    EXPECT_TRUE(pumpUntil([] { return loggedTimes("SignalSession.reconnect: network restored") == 2; }, 30s));
    systemBus.prepareForSleep(true);
    systemBus.prepareForSleep(false);
    EXPECT_TRUE(pumpUntil([] { return loggedTimes("SignalSession.reconnect: system woke up") == 1; }, 30s));
    pumpUntil([] { return false; }, 3s);
    EXPECT_EQ(loggedTimes("SignalSession.reconnect: network restored"), 2);
    EXPECT_EQ(loggedTimes("SignalSession.reconnect: system woke up"), 1);
    checkAndClearLog();
}

// The server killed (as a crash would) and started again with no memory of the
// host: the host comes back by itself within the back-off as the same device,
// whether it was idle or in a remote session, which then ends.
TEST_F(SignallingEndToEndTest, AHostComesBackByItselfWhenTheSignallingServerRestarts) {
    storeSignIn();
    startHost();
    ASSERT_TRUE(waitUntilRegistered(60s));
    ASSERT_TRUE(env->identity.deviceId() && env->identity.accessCode());
    const std::string deviceId = *env->identity.deviceId();
    const std::string accessCode = *env->identity.accessCode();

    // Idle: two attempts fail against the dead server; the restart comes during the third wait.
    checkAndClearLog();
    signalling.kill();
    EXPECT_TRUE(pumpUntil([&] { return !env->socket.isConnected(); }));
    ASSERT_TRUE(pumpUntil([] { return loggedTimesStartingWith("reconnect attempt 3 in ") == 1; }, 15s));
    EXPECT_TRUE(pumpUntil([&] { return env->socket.retryCount() == 3; }));
    EXPECT_TRUE(env->socket.connectionError().has_value());
    EXPECT_EQ(loggedTimesStartingWith("socket connect error: "), 2);
    const auto waits = loggedRetryWaits();
    ASSERT_EQ(waits.size(), 3u);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        const auto shortest = std::chrono::milliseconds(1000 << i);
        EXPECT_GE(waits[i], shortest) << "wait " << i + 1;
        EXPECT_LE(waits[i], shortest * 6 / 5) << "wait " << i + 1;
    }
    signalling.restart();
    EXPECT_TRUE(waitUntilRegistered(waits[2] + 5s));
    EXPECT_EQ(env->socket.retryCount(), 0);
    EXPECT_EQ(env->socket.connectionError(), std::nullopt);
    EXPECT_EQ(env->socket.serverURL(), signalling.url());
    EXPECT_EQ(env->identity.deviceId(), deviceId);
    EXPECT_EQ(env->identity.accessCode(), accessCode);
    auto device = deviceOnServer(deviceId);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->at("accessCode"), accessCode.c_str());
    EXPECT_EQ(device->at("online"), true);
    EXPECT_EQ(loggedTimesStartingWith("SignalSession.reconnect: "), 0);

    // In a session: it ends when the connection goes, and the host is linkable after the restart.
    const auto room = linkController(deviceId, "controller-1");
    ASSERT_FALSE(room.empty());
    EXPECT_TRUE(pumpUntil([&] { return env->room.currentRoomId() == room; }));
    checkAndClearLog();
    signalling.kill();
    EXPECT_TRUE(pumpUntil([&] { return !env->room.currentRoomId() && !env->room.sessionStartTime(); }));
    EXPECT_TRUE(pumpUntil([&] { return loggedTimes("rtc teardown room=" + room) == 1; }));
    EXPECT_TRUE(pumpUntil([] { return loggedTimesStartingWith("reconnect attempt 1 in ") == 1; }));
    signalling.restart();
    EXPECT_TRUE(waitUntilRegistered(10s));
    EXPECT_EQ(env->identity.deviceId(), deviceId);
    EXPECT_EQ(env->identity.accessCode(), accessCode);
    const auto next = linkController(deviceId, "controller-2");
    EXPECT_FALSE(next.empty());
    EXPECT_TRUE(pumpUntil([&] { return env->room.currentRoomId() == next; }));
    checkAndClearLog();
}

// The path between host and server goes dark (segments dropped, no reset) and
// comes back: idle, the host notices within the heartbeat, retries while it is
// cut and registers again as the same device once it is back; in a session, the
// session ends cleanly with the connection and the host is linkable afterwards.
TEST_F(SignallingEndToEndTest, AHostComesBackByItselfWhenItsPathToTheServerIsCutAndRestored) {
    storeSignIn();
    startHost();
    ASSERT_TRUE(waitUntilRegistered(60s));
    const std::string deviceId = *env->identity.deviceId();
    const std::string accessCode = *env->identity.accessCode();

    for (const bool inSession : {false, true}) {
        SCOPED_TRACE(inSession ? "in a session" : "idle");
        std::string room;
        if (inSession) {
            room = linkController(deviceId, "controller-1");
            ASSERT_FALSE(room.empty());
            ASSERT_TRUE(pumpUntil([&] { return env->room.currentRoomId() == room; }));
        }
        checkAndClearLog();
        // Every TCP segment to and from the signalling server on this namespace's loopback.
        const auto port = std::to_string(signalling.port());
        CutPath cut({"oif lo tcp dport " + port + " drop", "oif lo tcp sport " + port + " drop"});
        ASSERT_TRUE(cut.isCut());
        const auto cutAt = std::chrono::steady_clock::now();
        EXPECT_TRUE(pumpUntil([&] { return !env->socket.isConnected(); }, 15s));
        std::cerr << (inSession ? "session" : "idle") << ": the host saw the cut after " << millisecondsSince(cutAt)
                  << " ms\n";
        if (inSession) {
            EXPECT_TRUE(pumpUntil([&] { return !env->room.currentRoomId() && !env->room.sessionStartTime(); }));
            EXPECT_TRUE(pumpUntil([&] { return loggedTimes("rtc teardown room=" + room) == 1; }));
        }
        ASSERT_TRUE(pumpUntil([] { return loggedTimesStartingWith("reconnect attempt 2 in ") == 1; }, 30s));
        EXPECT_TRUE(env->socket.connectionError().has_value());
        cut.restore();
        const auto restoredAt = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitUntilRegistered(30s));
        std::cerr << (inSession ? "session" : "idle") << ": registered again " << millisecondsSince(restoredAt)
                  << " ms after the restore\n";
        EXPECT_EQ(env->identity.deviceId(), deviceId);
        EXPECT_EQ(env->identity.accessCode(), accessCode);
        EXPECT_TRUE(pumpUntil([&] {
            auto device = deviceOnServer(deviceId);
            return device && device->at("online") == true;
        }));
    }
    const auto next = linkController(deviceId, "controller-2");
    EXPECT_FALSE(next.empty());
    EXPECT_TRUE(pumpUntil([&] { return env->room.currentRoomId() == next; }));
    checkAndClearLog();
}

}  // namespace
}  // namespace korvalinth
