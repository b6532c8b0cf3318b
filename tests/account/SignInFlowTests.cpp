// The whole sign-in as the host runs it, against the local console web service
// (tests/e2e/servers/console-server.js): the real keychain (the test
// environment's gnome-keyring), the desktop's browser opener with a scripted
// browser in place of xdg-open, the "korvalinth:" scheme handler installed by
// tools/install-scheme-handler, and the korvalinth executable forwarding the
// callback over the per-user socket.

#include "account/AuthService.h"
#include "core/logging/LogStore.h"
#include "platform/defaults/MemoryDefaults.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/websession/BrowserWebAuthSession.h"
#include "support/LoggedLines.h"
#include "support/NodeServer.h"
#include "support/RunOnMain.h"
#include "support/TestHttp.h"
#include "support/WebAuthErrors.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace korvalinth;
using namespace std::chrono_literals;
using korvalinth::testing::loggedTimes;
using korvalinth::testing::NodeServer;
using korvalinth::testing::postJson;
using korvalinth::testing::pumpUntil;
using korvalinth::testing::runOnMain;
using Phase = AuthState::Phase;

namespace {

class SignInFlowTest : public ::testing::Test {
protected:
    template <class F>
    auto run(F f) {
        return runOnMain(rt, std::move(f), 30s);
    }

    void SetUp() override {
        unsetenv("KORVALINTH_CONSOLE_URL");
        unsetenv("KORVALINTH_TEST_BROWSER_MODE");
        // The scripted browser comes first on the path, as the desktop's xdg-open.
        auto path = std::string(KORVALINTH_SOURCE_DIR "/tests/account/browser:") + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        auto install = std::string(KORVALINTH_SOURCE_DIR "/tools/install-scheme-handler ") +
                       KORVALINTH_BINARY_DIR "/app/korvalinth";
        ASSERT_EQ(std::system(install.c_str()), 0);
        ASSERT_TRUE(callbacks.listen()) << callbacks.errorText();
        forgetSignIn();
        start();
    }

    void TearDown() override {
        forgetSignIn();
        expectNoSecretLogged();
    }

    // The keyring is the test run's, shared with other tests: no sign-in
    // before a test, none after it.
    void forgetSignIn() {
        run([this] { return keychainItems.remove(TokenStore::defaultService(), TokenStore::defaultAccount); });
    }

    // A host start: a new service over the same keychain.
    void start() {
        service.reset();
        service = std::make_unique<AuthService>(
            AuthService::Collaborators{rt.pool(), rt.main(), http::UrlSession::shared(),
                                       TokenStore(keychainItems, TokenStore::defaultService(),
                                                  TokenStore::defaultAccount, AppLogger::shared()),
                                       deviceInfo, state, AppLogger::shared(), defaults,
                                       [this] {
                                           return std::make_unique<websession::BrowserWebAuthSession>(opener,
                                                                                                     callbacks);
                                       }},
            console.url());
        std::function<awaitable<void>()> onSignedOut = [this]() -> awaitable<void> {
            ++signOuts;
            co_return;
        };
        run([&] { return service->setOnSignedOut(onSignedOut); });
    }

    // The keychain item as the test environment's gnome-keyring holds it.
    std::optional<AuthTokenBundle> stored() {
        auto read = run([this] { return keychainItems.read(TokenStore::defaultService(), TokenStore::defaultAccount); });
        if (read.status != keychain::KeychainStatus::success) return std::nullopt;
        auto bundle = AuthTokenBundle::decodeFromKeychain(read.data);
        secrets.insert(bundle.accessToken);
        secrets.insert(bundle.refreshToken);
        return bundle;
    }

    boost::json::object control(const std::string& path, boost::json::object body = {}) {
        auto answer = postJson(console.port(), path, body);
        EXPECT_EQ(answer.status, 200) << path;
        return answer.body.is_object() ? answer.body.as_object() : boost::json::object{};
    }
    std::int64_t received(const char* what) { return control("/test/received").at(what).to_number<std::int64_t>(); }
    std::size_t exchanges() { return control("/test/received").at("exchanges").as_array().size(); }

    void signInThroughTheBrowser() {
        run([this] { return service->signIn(); });
        ASSERT_EQ(state.phase(), Phase::loggedIn);
        ASSERT_TRUE(stored());
    }

    // No token, refresh token, PKCE verifier or code reached the log.
    void expectNoSecretLogged() {
        auto received = control("/test/received");
        for (const auto& exchange : received.at("exchanges").as_array()) {
            for (const char* key : {"code", "code_verifier"})
                secrets.insert(std::string(exchange.at(key).as_string()));
        }
        ASSERT_FALSE(secrets.empty());
        pumpUntil([] { return false; }, 100ms);  // lets log entries still on their way arrive
        for (const auto& entry : LogStore::shared().entries()) {
            for (const auto& secret : secrets)
                EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
        }
    }

    NodeServer console{"console-server.js", {"--test-control"}};
    runtime::Runtime rt{4};
    keychain::SecretServiceKeychain keychainItems{rt.main()};
    websession::DesktopUrlOpener opener{rt.pool()};
    websession::CallbackServer callbacks;
    MemoryDefaults defaults;
    AuthState state;
    DeviceInfo deviceInfo;
    std::unique_ptr<AuthService> service;
    int signOuts = 0;
    std::set<std::string> secrets;
};

TEST_F(SignInFlowTest, SignInRestoreSharedRefreshFailedAndRefusedRefresh) {
    signInThroughTheBrowser();
    EXPECT_EQ(state.user(), (AuthUser{"host.owner@example.test", "Host Owner", {}}));
    EXPECT_TRUE(state.deviceId() && state.deviceId()->starts_with("console-"));
    auto signedIn = stored();
    EXPECT_EQ(signedIn->userId, "user-1");
    EXPECT_EQ(signedIn->user, state.user());

    // A restart restores the session from the keychain and refreshes it.
    start();
    EXPECT_TRUE(run([this] { return service->restoreSession(); }));
    EXPECT_EQ(received("refreshes"), 1);
    auto restored = stored();
    EXPECT_NE(restored->refreshToken, signedIn->refreshToken);
    EXPECT_EQ(state.phase(), Phase::loggedIn);
    EXPECT_EQ(run([this] { return service->accessToken(); }), restored->accessToken);
    EXPECT_EQ(received("refreshes"), 1);

    // Near expiry two callers share one refresh; the console takes each
    // refresh token once, so a second refresh would have signed the host out.
    control("/test/tokens", {{"access_ttl", 30}, {"refresh_delay_ms", 300}});
    run([this] { return service->validBundle(true); });  // now 30 s are left
    ASSERT_EQ(received("refreshes"), 2);
    auto first = korvalinth::testing::spawnNow(rt.main(), [this] { return service->accessToken(); });
    auto second = korvalinth::testing::spawnNow(rt.main(), [this] { return service->accessToken(); });
    ASSERT_TRUE(pumpUntil([&] { return first->done && second->done; }, 20s));
    EXPECT_EQ(received("refreshes"), 3);
    ASSERT_TRUE(first->value && *first->value && second->value);
    EXPECT_EQ(*first->value, *second->value);
    EXPECT_EQ(stored()->accessToken, **first->value);
    EXPECT_EQ(state.phase(), Phase::loggedIn);

    // The console fails a refresh (500): the session and its stored bundle
    // stay, and the next refresh renews them.
    const auto beforeFailure = stored();
    control("/test/fail-next-refresh", {{"status", 500}});
    auto kept = run([this] { return service->validBundle(true); });
    EXPECT_EQ(received("refreshes"), 4);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->refreshToken, beforeFailure->refreshToken);
    EXPECT_EQ(stored(), beforeFailure);
    EXPECT_EQ(state.phase(), Phase::loggedIn);
    EXPECT_EQ(loggedTimes("refresh http 500"), 1);
    auto renewed = run([this] { return service->validBundle(true); });
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->refreshToken, beforeFailure->refreshToken);
    EXPECT_EQ(stored()->refreshToken, renewed->refreshToken);

    // The console refuses the refresh token: signed out, callback called,
    // keychain item gone.
    control("/test/fail-next-refresh");
    EXPECT_EQ(run([this] { return service->validBundle(true); }), std::nullopt);
    EXPECT_EQ(signOuts, 1);
    EXPECT_EQ(state.phase(), Phase::loggedOut);
    EXPECT_EQ(state.loginError(), "refresh_token_revoked");
    EXPECT_FALSE(stored());
    EXPECT_EQ(run([this] { return service->accessToken(); }), std::nullopt);
}

TEST_F(SignInFlowTest, AStalledSignInEndsAtItsTimeLimitAndTheNextOneWorks) {
    control("/test/stall-next", {{"path", "/api/auth/device/start"}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_ANY_THROW(runOnMain(rt, [this] { return service->signIn(); }, AuthService::requestTimeout + 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, AuthService::requestTimeout + 10s);
    EXPECT_EQ(state.phase(), Phase::loggedOut);
    EXPECT_TRUE(state.loginError());
    EXPECT_FALSE(stored());
    signInThroughTheBrowser();
}

TEST_F(SignInFlowTest, AStalledRefreshEndsAtItsTimeLimitAndTheSessionStays) {
    signInThroughTheBrowser();
    const auto signedIn = stored();
    control("/test/stall-next", {{"path", "/api/auth/token/refresh"}});
    const auto started = std::chrono::steady_clock::now();
    auto kept = runOnMain(rt, [this] { return service->validBundle(true); }, AuthService::requestTimeout + 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, AuthService::requestTimeout + 10s);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->refreshToken, signedIn->refreshToken);
    EXPECT_EQ(state.phase(), Phase::loggedIn);
    EXPECT_EQ(stored(), signedIn);
    // The console answers again: the next refresh renews the session.
    auto renewed = run([this] { return service->validBundle(true); });
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->refreshToken, signedIn->refreshToken);
}

TEST_F(SignInFlowTest, SignOutClearsTheKeychainItem) {
    signInThroughTheBrowser();
    auto signedIn = stored();

    run([this] { return service->signOut(); });
    EXPECT_EQ(received("logouts"), 1);
    EXPECT_FALSE(stored());
    EXPECT_EQ(signOuts, 1);
    EXPECT_EQ(state.phase(), Phase::loggedOut);
    EXPECT_EQ(state.loginError(), std::nullopt);
    EXPECT_EQ(state.user(), std::nullopt);
    // The console has let go of the refresh token too.
    EXPECT_EQ(postJson(console.port(), "/api/auth/token/refresh", {{"refresh_token", signedIn->refreshToken}}).status,
              401);

    // The next start finds nothing to restore and asks the console nothing.
    auto refreshes = received("refreshes");
    start();
    EXPECT_FALSE(run([this] { return service->restoreSession(); }));
    EXPECT_EQ(received("refreshes"), refreshes);
}

TEST_F(SignInFlowTest, BrowserThatCannotStartEndsTheSignInAndOnlyTheLogSaysWhy) {
    setenv("KORVALINTH_TEST_BROWSER_MODE", "fail", 1);
    const int failures = loggedTimes("signIn failed: failedToStart");
    EXPECT_THROW(run([this] { return service->signIn(); }), websession::WebAuthError);
    EXPECT_EQ(state.phase(), Phase::loggedOut);
    EXPECT_EQ(state.loginError(), "failedToStart");
    EXPECT_EQ(loggedTimes("signIn failed: failedToStart"), failures + 1);
    // The opener's own words, without the login address's query.
    const std::string reason = "browser sign-in did not start: xdg-open exited with status 1: "
                               "xdg-open stand-in: no browser to open ";
    int reasons = 0;
    for (const auto& entry : LogStore::shared().entries()) {
        if (entry.message.find("/login?") != std::string::npos) {
            EXPECT_TRUE(entry.message.ends_with("/login?…")) << entry.message;
        }
        if (entry.message.starts_with(reason + console.url())) ++reasons;
    }
    EXPECT_EQ(reasons, 1);

    // Once the browser works, Sign In does.
    unsetenv("KORVALINTH_TEST_BROWSER_MODE");
    signInThroughTheBrowser();
    EXPECT_EQ(state.loginError(), std::nullopt);
}

TEST_F(SignInFlowTest, CancelWhileTheBrowserHoldsTheLoginAndItsLateCallbackChangesNothing) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString held = folder.filePath("callback");
    for (const bool signedInBefore : {false, true}) {
        SCOPED_TRACE(signedInBefore ? "signed in before" : "signed out before");
        if (signedInBefore) signInThroughTheBrowser();
        const auto before = stored();
        const auto exchangesBefore = exchanges();

        // The browser signs the user in but keeps the callback; its opener stays.
        setenv("KORVALINTH_TEST_BROWSER_MODE", ("hold:" + held.toStdString()).c_str(), 1);
        auto signIn = korvalinth::testing::spawnNow(rt.main(), [this] { return service->signIn(); });
        ASSERT_TRUE(pumpUntil([&] { return QFile::exists(held); }, 15s));
        EXPECT_EQ(state.phase(), Phase::loggingIn);
        run([this] { return service->cancelSignIn(); });
        ASSERT_TRUE(pumpUntil([&] { return signIn->done; }, 5s));
        auto error = korvalinth::testing::webAuthErrorIn(signIn->error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->which(), websession::WebAuthError::Case::canceled);
        const auto phase = signedInBefore ? Phase::loggedIn : Phase::loggedOut;
        EXPECT_EQ(state.phase(), phase);
        EXPECT_EQ(state.loginError(), std::nullopt);

        // The callback of that attempt comes after all, through the scheme
        // handler, and is dropped.
        QFile file(held);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString callback = QString::fromUtf8(file.readAll());
        file.close();
        QFile::remove(held);  // the stand-in ends
        unsetenv("KORVALINTH_TEST_BROWSER_MODE");
        QProcess forwarder;
        forwarder.start(QStringLiteral(KORVALINTH_BINARY_DIR "/app/korvalinth"), {callback});
        ASSERT_TRUE(pumpUntil([&] { return forwarder.state() == QProcess::NotRunning; }, 10s));
        EXPECT_EQ(forwarder.exitCode(), 1);
        pumpUntil([] { return false; }, 200ms);
        EXPECT_EQ(exchanges(), exchangesBefore);
        EXPECT_EQ(state.phase(), phase);
        EXPECT_EQ(stored().has_value(), before.has_value());
        if (before) {
            EXPECT_EQ(stored()->refreshToken, before->refreshToken);
        }
    }
}

}  // namespace
