// The whole sign-in as the host runs it: the real keychain (the test
// environment's gnome-keyring), the desktop's browser opener with a scripted
// browser in place of xdg-open, the "korvalinth:" scheme handler installed by
// tools/install-scheme-handler, the korvalinth executable forwarding the
// callback over the per-user socket, and a console on loopback that checks
// the PKCE verifier against the challenge.

#include "ScriptedConsole.h"
#include "account/AuthService.h"
#include "account/Pkce.h"
#include "core/logging/LogStore.h"
#include "platform/defaults/MemoryDefaults.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/websession/BrowserWebAuthSession.h"
#include "support/RunOnMain.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <QProcess>

#include <cstdlib>
#include <mutex>

using namespace korvalinth;
using namespace std::chrono_literals;
using korvalinth::testing::pumpUntil;
using korvalinth::testing::runOnMain;
using korvalinth::testing::ScriptedConsole;
using Reply = ScriptedConsole::Reply;
using Phase = AuthState::Phase;

namespace {

std::string b64(const std::string& text) {
    return pkce::base64Url({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// The console's side of the device login, with the checks a real one makes.
class Console {
public:
    explicit Console(ScriptedConsole& http) : http_(http) {
        http.on("/api/auth/device/start", [this](const auto& r) {
            auto body = boost::json::parse(r.body).as_object();
            std::lock_guard lock(mutex_);
            challenge_ = std::string(body.at("code_challenge").as_string());
            ++attempt_;
            return Reply{200, R"({"attempt_id":"att-)" + std::to_string(attempt_) + R"(","login_url":")" +
                                  http_.baseUrl() + "/login?attempt=" + std::to_string(attempt_) +
                                  R"(","expires_in":8})"};
        });
        http.on("/login?attempt=1", [this](const auto&) { return loginPage(); });
        http.on("/login?attempt=2", [this](const auto&) { return loginPage(); });
        http.on("/api/auth/device/exchange", [this](const auto& r) {
            auto body = boost::json::parse(r.body).as_object();
            std::lock_guard lock(mutex_);
            if (pkce::sha256Base64URL(std::string(body.at("code_verifier").as_string())) != challenge_ ||
                std::string(body.at("code").as_string()) != "code-" + std::to_string(attempt_))
                return Reply{400, R"({"error":"invalid_grant"})"};
            return Reply{200, tokens()};
        });
        http.on("/api/auth/token/refresh", [this](const auto&) {
            std::lock_guard lock(mutex_);
            if (refuseRefresh) return Reply{401, R"({"error":"refresh token revoked"})"};
            return Reply{200, tokens(), std::chrono::milliseconds(200)};
        });
        http.on("/api/me", [](const auto&) { return Reply{200, R"({"user":{"email":"ann@example.test"}})"}; });
        http.on("/api/auth/logout", [](const auto&) { return Reply{200, "{}"}; });
    }

    std::int64_t accessLifetime = 3600;
    bool refuseRefresh = false;

private:
    Reply loginPage() {
        std::lock_guard lock(mutex_);
        auto n = std::to_string(attempt_);
        return Reply{200, "<a href=\"korvalinth://auth/callback#attempt_id=att-" + n + "&code=code-" + n +
                              "\">Continue</a>"};
    }
    std::string tokens() {
        auto n = std::to_string(++issued_);
        return boost::json::serialize(boost::json::object{
            {"access_token", b64(R"({"alg":"none"})") + "." + b64(R"({"sub":"ann","n":)" + n + "}") + ".sig"},
            {"refresh_token", "refresh-" + n},
            {"expires_in", accessLifetime},
            {"refresh_expires_in", 86400},
            {"device_id", "console-device"}});
    }

    ScriptedConsole& http_;
    std::mutex mutex_;
    std::string challenge_;
    int attempt_ = 0;
    int issued_ = 0;
};

class SignInFlowTest : public ::testing::Test {
protected:
    template <class F>
    auto run(F f) {
        return runOnMain(rt, std::move(f), 30s);
    }

    void SetUp() override {
        unsetenv("KORVALINTH_CONSOLE_URL");
        // The scripted browser comes first on the path, as the desktop's xdg-open.
        auto path = std::string(KORVALINTH_SOURCE_DIR "/tests/account/browser:") + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        auto install = std::string(KORVALINTH_SOURCE_DIR "/tools/install-scheme-handler ") +
                       KORVALINTH_BINARY_DIR "/app/korvalinth";
        ASSERT_EQ(std::system(install.c_str()), 0);
        ASSERT_TRUE(callbacks.listen()) << callbacks.errorText();
        start();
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
            http.baseUrl());
        std::function<awaitable<void>()> onSignedOut = [this]() -> awaitable<void> {
            ++signOuts;
            co_return;
        };
        run([&] { return service->setOnSignedOut(onSignedOut); });
    }

    std::optional<AuthTokenBundle> stored() {
        auto read = run([this] { return keychainItems.read(TokenStore::defaultService(), TokenStore::defaultAccount); });
        if (read.status != keychain::KeychainStatus::success) return std::nullopt;
        return AuthTokenBundle::decodeFromKeychain(read.data);
    }

    runtime::Runtime rt{4};
    ScriptedConsole http;
    Console console{http};
    keychain::SecretServiceKeychain keychainItems{rt.main()};
    websession::DesktopUrlOpener opener;
    websession::CallbackServer callbacks;
    MemoryDefaults defaults;
    AuthState state;
    DeviceInfo deviceInfo;
    std::unique_ptr<AuthService> service;
    int signOuts = 0;
};

TEST_F(SignInFlowTest, SignInRestoreRefreshAndSignOut) {
    // A callback while no sign-in waits is dropped, not kept for the next one.
    QProcess stray;
    stray.start(KORVALINTH_BINARY_DIR "/app/korvalinth", {"korvalinth://auth/callback#attempt_id=att-1&code=stray"});
    ASSERT_TRUE(pumpUntil([&] { return stray.state() == QProcess::NotRunning; }));
    EXPECT_EQ(stray.exitCode(), 1);

    // Sign-in through the browser and the scheme handler.
    run([this] { return service->signIn(); });
    EXPECT_EQ(state.phase(), Phase::loggedIn);
    EXPECT_EQ(state.user(), (AuthUser{"ann@example.test", {}, {}}));
    auto signedIn = stored();
    ASSERT_TRUE(signedIn);
    EXPECT_EQ(signedIn->userId, "ann");
    EXPECT_EQ(signedIn->refreshToken, "refresh-1");

    // A restart restores the session from the keychain and refreshes it.
    start();
    EXPECT_TRUE(run([this] { return service->restoreSession(); }));
    EXPECT_EQ(http.count("/api/auth/token/refresh"), 1);
    EXPECT_EQ(stored()->refreshToken, "refresh-2");

    // Near expiry, two callers share one refresh.
    console.accessLifetime = 30;
    run([this] { return service->validBundle(true); });  // now 30 s are left
    auto before = http.count("/api/auth/token/refresh");
    auto first = korvalinth::testing::spawnNow(rt.main(), [this] { return service->accessToken(); });
    auto second = korvalinth::testing::spawnNow(rt.main(), [this] { return service->accessToken(); });
    ASSERT_TRUE(pumpUntil([&] { return first->done && second->done; }, 20s));
    EXPECT_EQ(http.count("/api/auth/token/refresh") - before, 1);
    ASSERT_TRUE(first->value && *first->value);
    EXPECT_EQ(*first->value, *second->value);
    EXPECT_EQ(stored()->accessToken, **first->value);

    // The console refuses the refresh token: signed out, callback called.
    console.refuseRefresh = true;
    EXPECT_EQ(run([this] { return service->validBundle(true); }), std::nullopt);
    EXPECT_EQ(signOuts, 1);
    EXPECT_EQ(state.phase(), Phase::loggedOut);
    EXPECT_EQ(state.loginError(), "refresh token revoked");
    EXPECT_FALSE(stored());

    // Signing in again and out again clears the keychain item.
    console.refuseRefresh = false;
    console.accessLifetime = 3600;
    run([this] { return service->signIn(); });
    EXPECT_TRUE(stored());
    run([this] { return service->signOut(); });
    EXPECT_EQ(http.count("/api/auth/logout"), 1);
    EXPECT_FALSE(stored());
    EXPECT_EQ(signOuts, 2);
    EXPECT_EQ(state.phase(), Phase::loggedOut);
    EXPECT_EQ(state.loginError(), std::nullopt);

    // No token, refresh token, verifier or code reached the log.
    for (const auto& entry : LogStore::shared().entries()) {
        for (const char* secret : {"refresh-", "code-", "stray", ".sig", "verifier"})
            EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
    }
}

}  // namespace
