/*
 * Gives sign-in tests an AuthService whose console, browser, keychain and device facts the test
 * controls. SetUp scripts a sign-in that succeeds and then builds the service; a test swaps a
 * handler, the browser or a delay before it runs the service's coroutines through run(). Tokens
 * carry a salt naming the reply they came from, so the stored bundle shows which answer the
 * service kept. Keychain, defaults and AuthState belong to the fixture and outlive a service, so
 * rebuilding it acts as a restart.
 */
#pragma once

// The auth service against a scripted console, an in-memory keychain and a
// scripted browser sign-in.

#include "ScriptedConsole.h"
#include "account/AuthService.h"
#include "account/Pkce.h"
#include "account/SignInCallback.h"
#include "core/logging/LogStore.h"
#include "platform/defaults/MemoryDefaults.h"
#include "platform/keychain/Keychain.h"
#include "platform/runtime/EventStream.h"
#include "platform/websession/ScriptedWebAuthSession.h"
#include "support/WebAuthErrors.h"
#include "support/LoggedLines.h"
#include "support/RunOnMain.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace korvalinth::authtest {

using namespace korvalinth;
using namespace std::chrono_literals;
using korvalinth::testing::loggedTimes;
using korvalinth::testing::pumpUntil;
using korvalinth::testing::runOnMain;
using korvalinth::testing::ScriptedConsole;
using websession::WebAuthError;
using Phase = AuthState::Phase;
using Reply = ScriptedConsole::Reply;

inline std::string base64UrlOf(const std::string& text) {
    return pkce::base64Url({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// The salt makes two tokens for one subject differ. Both arguments go into the JSON unescaped, so
// they must hold no quotes or backslashes; the last part is fixed text, not a computed signature.
inline std::string jwtFor(const std::string& subject, const std::string& salt) {
    return base64UrlOf(R"({"alg":"none"})") + "." + base64UrlOf(R"({"sub":")" + subject + R"(","n":")" + salt + "\"}") +
           ".sig";
}

// One salt marks both tokens and the device id: "signin" gives refresh-signin and
// console-device-signin. Only the access token's lifetime can be varied.
inline std::string tokenReply(const std::string& salt, std::int64_t expiresIn = 3600) {
    return boost::json::serialize(boost::json::object{{"access_token", jwtFor("user-1", salt)},
                                                      {"refresh_token", "refresh-" + salt},
                                                      {"expires_in", expiresIn},
                                                      {"refresh_expires_in", 86400},
                                                      {"device_id", "console-device-" + salt}});
}

// Throws if the body is not a JSON object, which fails the calling test.
inline boost::json::object bodyOf(const ScriptedConsole::Request& request) {
    return boost::json::parse(request.body).as_object();
}

class AuthServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("KORVALINTH_CONSOLE_URL");
        console.on("/api/auth/device/start", [](const auto&) {
            return Reply{200, R"({"attempt_id":"att-1","login_url":"https://console.test/login?a=att-1","expires_in":600})"};
        });
        console.on("/api/auth/device/exchange", [](const auto&) { return Reply{200, tokenReply("signin")}; });
        // Numbers its answers, so the first refresh yields refresh-refresh1 and the second
        // refresh-refresh2. The delay is read per request, so a test can still set it after SetUp.
        console.on("/api/auth/token/refresh", [this](const auto&) {
            return Reply{200, tokenReply("refresh" + std::to_string(++refreshes)), refreshDelay};
        });
        console.on("/api/me", [this](const auto&) { return Reply{200, R"({"user":{"email":"ann@example.test","name":"Ann"}})", meDelay}; });
        console.on("/api/auth/logout", [](const auto&) { return Reply{200, "{}"}; });
        // att-1 matches the start handler's attempt. %2D is an escaped hyphen, so the code becomes
        // the-code only once the fragment is percent-decoded.
        browser = [](std::string) -> awaitable<std::string> {
            co_return "korvalinth://auth#attempt_id=att-1&code=the%2Dcode";
        };
        makeService(console.baseUrl());
    }

    void makeService(std::optional<std::string> consoleSetting) {
        // Ends the old service before the new one is built, so two never work on the same keychain
        // and state.
        service.reset();
        service = std::make_unique<AuthService>(
            AuthService::Collaborators{rt.pool(), rt.main(), session,
                                       TokenStore(keychain, TokenStore::defaultService(), TokenStore::defaultAccount,
                                                  AppLogger::shared()),
                                       deviceInfo, state, AppLogger::shared(), defaults,
                                       [this] {
                                           ++browserSessions;
                                           return std::make_unique<websession::ScriptedWebAuthSession>(
                                               [this](std::string url) {
                                                   // Looks up the browser member at call time, so a
                                                   // test may replace it after the service is built.
                                                   return browser(std::move(url));
                                               },
                                               [this] {
                                                   if (browserCancelled) browserCancelled();
                                               });
                                       }},
            std::move(consoleSetting));
    }

    template <class F>
    auto run(F f, std::chrono::milliseconds limit = 20s) {
        return runOnMain(rt, std::move(f), limit);
    }

    std::optional<AuthTokenBundle> storedBundle() const {
        auto item = keychain.item(TokenStore::defaultService(), TokenStore::defaultAccount);
        if (!item) return std::nullopt;
        return AuthTokenBundle::decodeFromKeychain(*item);
    }

    // Leaves the keychain as an earlier run would. A negative validFor gives an access token that
    // has already expired, while the refresh token still has 24 hours.
    void storeBundle(std::chrono::seconds validFor) {
        auto now = std::chrono::system_clock::now();
        AuthTokenBundle bundle{jwtFor("user-1", "stored"), "refresh-stored", now + validFor, now + 24h,
                               "console-device-stored", "user-1", AuthUser{"old@example.test", "Old", {}}};
        keychain.setItem(TokenStore::defaultService(), TokenStore::defaultAccount, bundle.encodeForKeychain());
    }

    // Signs in through the default script and console.
    void signIn() {
        run([this] { return service->signIn(); });
        // A failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_EQ(state.phase(), Phase::loggedIn);
    }

    // The error the sign-in ended with, and what it left behind.
    std::string failedSignIn() {
        try {
            run([this] { return service->signIn(); });
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }

    // Members are destroyed in reverse order: the service, declared last, goes first, and the
    // runtime it works on outlives it.
    runtime::Runtime rt{4};
    ScriptedConsole console;
    keychain::MemoryKeychain keychain;
    MemoryDefaults defaults;
    AuthState state;
    std::shared_ptr<platform::FixedSystemFacts> facts = [] {
        auto f = std::make_shared<platform::FixedSystemFacts>();
        // A fixed machine id with a trailing newline, laid out like Linux's /etc/machine-id, keeps
        // results independent of the computer running the tests.
        f->machine = "0123456789abcdef0123456789abcdef\n";
        return f;
    }();
    DeviceInfo deviceInfo{facts};
    http::UrlSession session;
    std::function<awaitable<std::string>(std::string)> browser;
    std::function<void()> browserCancelled;
    std::atomic<int> browserSessions{0};
    std::atomic<int> refreshes{0};
    std::chrono::milliseconds refreshDelay{0};
    std::chrono::milliseconds meDelay{0};
    std::unique_ptr<AuthService> service;
};

}  // namespace korvalinth::authtest
