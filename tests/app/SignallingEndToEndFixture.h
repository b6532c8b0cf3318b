#pragma once

// A signed-in host's composition root with its real services, against the
// local console and signalling servers inside the test's network namespace:
// the session bus's gnome-keyring, the scripted browser and the "korvalinth:"
// scheme handler for sign-in, the veth link kvt0 for the network monitor and
// python3-dbusmock's logind on a system bus of the test's own for the power
// monitor; with what the cases do to the host and read from it.

#include "account/AuthTokenBundle.h"
#include "account/TokenStore.h"
#include "app/AppEnvironment.h"
#include "core/logging/LogStore.h"
#include "platform/runtime/Timing.h"
#include "support/ConsoleSignIn.h"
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

using namespace std::chrono_literals;
using testing::loggedTimes;
using testing::loggedTimesStartingWith;
using testing::NodeServer;
using testing::PrivateSystemBus;
using testing::pumpUntil;
using testing::runOnMain;
namespace bj = boost::json;

inline bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

inline std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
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
    void storeSignIn(std::optional<AuthUser> user = std::nullopt) {
        auto bundle = korvalinth::testing::consoleSignIn(
            console.port(), {{"deviceName", "host"}, {"platform", "Linux"}, {"appVersion", "0.0.0"}});
        bundle.user = std::move(user);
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

}  // namespace korvalinth
