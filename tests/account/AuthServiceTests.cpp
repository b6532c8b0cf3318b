/*
 * Exercises a session from the browser sign-in through restore, refresh and cancel to the
 * sign-out, along with the choice of console address. Each test scripts the console routes and the
 * browser coroutine, drives the service on the runtime's main executor, and compares the published
 * state, the keychain item and the requests the console recorded. Where two operations must
 * overlap, one is spawned and pumpUntil waits for a visible sign of progress before the other
 * starts. Building a new service over the same keychain and defaults plays a restart. Recorded
 * requests and log lines pile up, so several checks compare counts from before and after.
 */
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

using namespace korvalinth;
using namespace std::chrono_literals;
using korvalinth::testing::loggedTimes;
using korvalinth::testing::pumpUntil;
using korvalinth::testing::runOnMain;
using korvalinth::testing::ScriptedConsole;
using websession::CallbackFilter;
using websession::WebAuthError;
using Phase = AuthState::Phase;
using Reply = ScriptedConsole::Reply;

namespace {

// Passes the size along with the pointer, so a zero byte inside the text would be encoded like any
// other.
std::string base64UrlOf(const std::string& text) {
    return pkce::base64Url({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// Builds three dot-separated parts of which the first two decode to JSON; the last is plain text,
// not a signature. Subject and salt go in unescaped, so a quote in either would break the payload.
std::string jwtFor(const std::string& subject, const std::string& salt) {
    return base64UrlOf(R"({"alg":"none"})") + "." + base64UrlOf(R"({"sub":")" + subject + R"(","n":")" + salt + "\"}") +
           ".sig";
}

// One salt runs through the access token, refresh token and device id, which lets a test name the
// answer a value came from. Lifetimes are in seconds: 3600 is an hour for the access token, 86400
// a day for the refresh token.
std::string tokenReply(const std::string& salt, std::int64_t expiresIn = 3600) {
    return boost::json::serialize(boost::json::object{{"access_token", jwtFor("user-1", salt)},
                                                      {"refresh_token", "refresh-" + salt},
                                                      {"expires_in", expiresIn},
                                                      {"refresh_expires_in", 86400},
                                                      {"device_id", "console-device-" + salt}});
}

// Throws when the body is not a JSON object, which ends the calling test as a failure.
boost::json::object bodyOf(const ScriptedConsole::Request& request) {
    return boost::json::parse(request.body).as_object();
}

class AuthServiceTest : public ::testing::Test {
protected:
    // Some tests call this again for each case to undo the routes and browser script of the case
    // before. It does not touch the keychain, the delays, the counters or the recorded requests.
    void SetUp() override {
        // The environment variable takes precedence over the setting given to makeService, so one
        // left in the shell would send the tests to another console.
        unsetenv("KORVALINTH_CONSOLE_URL");
        console.on("/api/auth/device/start", [](const auto&) {
            return Reply{200, R"({"attempt_id":"att-1","login_url":"https://console.test/login?a=att-1","expires_in":600})"};
        });
        console.on("/api/auth/device/exchange", [](const auto&) { return Reply{200, tokenReply("signin")}; });
        // Each refresh hands out a new refresh token, "refresh-refresh1" and then
        // "refresh-refresh2", so a test can see whether the newest one was stored. The delay is
        // read when the request arrives and must be set before it is sent.
        console.on("/api/auth/token/refresh", [this](const auto&) {
            return Reply{200, tokenReply("refresh" + std::to_string(++refreshes)), refreshDelay};
        });
        console.on("/api/me", [this](const auto&) { return Reply{200, R"({"user":{"email":"ann@example.test","name":"Ann"}})", meDelay}; });
        console.on("/api/auth/logout", [](const auto&) { return Reply{200, "{}"}; });
        // The attempt id matches the one the start route hands out. The escaped hyphen in the code
        // lets a test see that the fragment gets decoded.
        browser = [](std::string, CallbackFilter) -> awaitable<std::string> {
            co_return "korvalinth://auth#attempt_id=att-1&code=the%2Dcode";
        };
        makeService(console.baseUrl());
    }

    // The old service goes first, so that two never work on the same state. Keychain and defaults
    // carry over and the new service begins with nothing in memory, as after a restart of the app.
    // The auth state object is shared too and keeps its last values until the service changes
    // them.
    void makeService(std::optional<std::string> consoleSetting) {
        service.reset();
        service = std::make_unique<AuthService>(
            AuthService::Collaborators{rt.pool(), rt.main(), session,
                                       TokenStore(keychain, TokenStore::defaultService(), TokenStore::defaultAccount,
                                                  AppLogger::shared()),
                                       deviceInfo, state, AppLogger::shared(), defaults,
                                       [this] {
                                           // Counts sessions as the service asks for them, which
                                           // tells a test that a sign-in has got as far as the
                                           // browser.
                                           ++browserSessions;
                                           return std::make_unique<websession::ScriptedWebAuthSession>(
                                               [this](std::string url, CallbackFilter accept) {
                                                   // Calls whatever the member holds at that moment, so
                                                   // a script assigned after the service was built
                                                   // still takes effect.
                                                   return browser(std::move(url), std::move(accept));
                                               },
                                               [this] {
                                                   // Empty in most tests, and calling an empty
                                                   // std::function would throw.
                                                   if (browserCancelled) browserCancelled();
                                               });
                                       }},
            std::move(consoleSetting));
    }

    template <class F>
    auto run(F f, std::chrono::milliseconds limit = 20s) {
        return runOnMain(rt, std::move(f), limit);
    }

    // Reads the keychain item itself and not through the service, so it shows what is stored even
    // when the service holds something else in memory.
    std::optional<AuthTokenBundle> storedBundle() const {
        auto item = keychain.item(TokenStore::defaultService(), TokenStore::defaultAccount);
        if (!item) return std::nullopt;
        return AuthTokenBundle::decodeFromKeychain(*item);
    }

    // Writes past the service, as if an earlier run had left the item. With -60s the access token
    // ran out a minute ago while the refresh token still has a day.
    void storeBundle(std::chrono::seconds validFor) {
        auto now = std::chrono::system_clock::now();
        AuthTokenBundle bundle{jwtFor("user-1", "stored"), "refresh-stored", now + validFor, now + 24h,
                               "console-device-stored", "user-1", AuthUser{"old@example.test", "Old", {}}};
        keychain.setItem(TokenStore::defaultService(), TokenStore::defaultAccount, bundle.encodeForKeychain());
    }

    // Signs in through the default script and console.
    void signIn() {
        // An exception from the sign-in passes on to the test and fails it. A failed ASSERT below,
        // however, leaves this helper only, and the test goes on.
        run([this] { return service->signIn(); });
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

    runtime::Runtime rt{4};
    ScriptedConsole console;
    keychain::MemoryKeychain keychain;
    MemoryDefaults defaults;
    AuthState state;
    std::shared_ptr<platform::FixedSystemFacts> facts = [] {
        auto f = std::make_shared<platform::FixedSystemFacts>();
        // 32 hex digits and a newline, the form of a Linux machine-id file.
        f->machine = "0123456789abcdef0123456789abcdef\n";
        return f;
    }();
    DeviceInfo deviceInfo{facts};
    http::UrlSession session;
    std::function<awaitable<std::string>(std::string, CallbackFilter)> browser;
    std::function<void()> browserCancelled;
    std::atomic<int> browserSessions{0};
    std::atomic<int> refreshes{0};
    std::chrono::milliseconds refreshDelay{0};
    std::chrono::milliseconds meDelay{0};
    // The last member is destroyed first, so the service ends while the collaborators above it are
    // still alive.
    std::unique_ptr<AuthService> service;
};

TEST_F(AuthServiceTest, SignInSendsThePkceLoginAndPublishesTheSession) {
    signIn();

    auto requests = console.requests();
    // Start, exchange and profile, in that order. The indexes below rely on it, and the assertion
    // stops the test before one could run past the end.
    ASSERT_EQ(requests.size(), 3u);
    auto start = bodyOf(requests[0]);
    auto exchange = bodyOf(requests[1]);
    EXPECT_EQ(requests[1].path, "/api/auth/device/exchange");
    // The challenge is the S256 of the verifier that the exchange reveals.
    EXPECT_EQ(start.at("code_challenge").as_string(),
              pkce::sha256Base64URL(std::string(exchange.at("code_verifier").as_string())));
    // Unpadded base64url turns 32 bytes into 43 characters and 16 bytes into 22. 43 is also the
    // shortest verifier PKCE permits.
    EXPECT_EQ(exchange.at("code_verifier").as_string().size(), 43u);
    EXPECT_EQ(start.at("state").as_string().size(), 22u);
    EXPECT_EQ(start.at("code_challenge_method"), "S256");
    // Start and exchange must describe the same device, so the fingerprint and metadata have to
    // match in both bodies.
    EXPECT_EQ(start.at("device_fingerprint"), exchange.at("device_fingerprint"));
    EXPECT_EQ(start.at("device_metadata"), exchange.at("device_metadata"));
    EXPECT_EQ(start.at("device_metadata").at("platform"), "linux");
    auto machineId = std::string(exchange.at("machine_id").as_string());
    EXPECT_EQ(machineId, *deviceInfo.platformUUID());
    // The fingerprint is a hash over machine id, platform and app version joined by "|", so a
    // change to any of the three or to their order gives another fingerprint.
    EXPECT_EQ(start.at("device_fingerprint").as_string(),
              pkce::sha256Base64URL(machineId + "|linux|" + deviceInfo.appVersion()));
    EXPECT_EQ(exchange.at("attempt_id"), "att-1");
    // The callback carried "the%2Dcode"; the exchange must send the decoded form.
    EXPECT_EQ(exchange.at("code"), "the-code");
    EXPECT_EQ(requests[2].path, "/api/me");
    EXPECT_EQ(requests[2].headers.at("authorization"), "Bearer " + jwtFor("user-1", "signin"));

    EXPECT_EQ(state.deviceId(), "console-device-signin");
    EXPECT_EQ(state.user(), (AuthUser{"ann@example.test", "Ann", {}}));
    EXPECT_EQ(state.loginError(), std::nullopt);
    auto stored = storedBundle();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->userId, "user-1");
    EXPECT_EQ(stored->user, state.user());
    // The log store is shared by the tests of a process, so the line may be there from an earlier
    // sign-in as well; hence more than zero and not exactly one.
    EXPECT_GT(loggedTimes("device login success deviceId=console-device-signin"), 0);
}

TEST_F(AuthServiceTest, WithoutAMachineIdTheInstallIdIdentifiesTheMachine) {
    // The device info holds the same facts object, so clearing the id here still reaches the
    // service that SetUp has already built.
    facts->machine.reset();
    signIn();
    auto exchange = bodyOf(console.requests()[1]);
    EXPECT_EQ(exchange.at("machine_id").as_string(), *defaults.string("installId"));
}

TEST_F(AuthServiceTest, CallbackFragmentIsDecodedOnce) {
    struct Case {
        const char* url;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    using P = std::pair<std::string, std::string>;
    // A pair splits at its first "=", so "code=c=d=e" keeps "c=d=e". Leading "=" signs and empty
    // pairs are skipped, and of two codes the last wins. "%2541" becomes "%41" and not "A", since
    // a second decoding would alter codes that contain a percent sign. A broken escape such as
    // "%zz" stays as it is. An empty code, a missing one, or values in the query instead of the
    // fragment give no result.
    const Case cases[] = {
        {"korvalinth://cb#attempt_id=a1&code=c1", P{"a1", "c1"}},
        // Escapes resolve once: "%25" is a "%", "%26" an "&", "%3D" an "=".
        {"korvalinth://cb#attempt_id=a1&code=x%2541", P{"a1", "x%41"}},
        {"korvalinth://cb#attempt_id=a1&code=x%26y%3Dz", P{"a1", "x&y=z"}},
        {"korvalinth://cb#attempt_id=a1&code=bad%zz", P{"a1", "bad%zz"}},
        {"korvalinth://cb#attempt_id=a1&code=c=d=e", P{"a1", "c=d=e"}},
        {"korvalinth://cb#==attempt_id=a1&&code=c1&code=c2", P{"a1", "c2"}},
        {"korvalinth://cb#attempt_id=a1&code=", std::nullopt},
        {"korvalinth://cb?attempt_id=a1&code=c1", std::nullopt},
        {"korvalinth://cb#attempt_id=a1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseSignInCallback(c.url), c.expected) << c.url;
}

TEST_F(AuthServiceTest, FailedSignInsShowTheirErrorAndKeepTheStoredSession) {
    // The error text is expected in three places: the exception, the login error in the state and
    // the log line. The last field says how many exchange requests the case may cause.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
        int exchanges;
    };
    // Only the refused exchange gets as far as sending the code; the others must stop before it.
    const Case cases[] = {
        {"start refused",
         [&] { console.on("/api/auth/device/start", [](const auto&) { return Reply{500, "boom"}; }); },
         "HTTP 500: /api/auth/device/start boom", 0},
        {"callback in the query",
         [&] {
             browser = [](std::string, CallbackFilter) -> awaitable<std::string> {
                 co_return "korvalinth://auth?attempt_id=att-1&code=c";
             };
         },
         "Callback missing attempt_id/code", 0},
        {"callback of another attempt",
         [&] {
             // This script returns its URL without asking the accept filter, so the mismatch has
             // to be caught by the check the service makes after the wait.
             browser = [](std::string, CallbackFilter) -> awaitable<std::string> {
                 co_return "korvalinth://auth#attempt_id=att-0&code=c";
             };
         },
         "Callback attempt_id mismatch", 0},
        {"browser failed to start",
         [&] {
             // The co_return behind the throw is not reached, but it makes the lambda a coroutine.
             // The error thus comes out where the session is awaited, not at the call that creates
             // the awaitable.
             browser = [](std::string, CallbackFilter) -> awaitable<std::string> {
                 throw WebAuthError(WebAuthError::Case::failedToStart, "xdg-open exited with status 4");
                 co_return "";
             };
         },
         "failedToStart", 0},
        {"exchange refused",
         [&] { console.on("/api/auth/device/exchange", [](const auto&) { return Reply{400, "bad code"}; }); },
         "HTTP 400: /api/auth/device/exchange bad code", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case arranged; without it the refused start route would make
        // every later case fail at the first request.
        SetUp();
        // A valid stored session must survive the failure in the keychain, yet the phase still
        // ends as logged out. A cancelled sign-in differs: it goes back to logged in.
        storeBundle(1h);
        c.arrange();
        // The console keeps its requests across cases, so only the difference belongs to this one.
        auto before = console.count("/api/auth/device/exchange");
        EXPECT_EQ(failedSignIn(), c.error);
        EXPECT_EQ(state.phase(), Phase::loggedOut);
        EXPECT_EQ(state.loginError(), c.error);
        EXPECT_EQ(state.user(), std::nullopt);
        EXPECT_EQ(console.count("/api/auth/device/exchange") - before, c.exchanges);
        EXPECT_EQ(storedBundle()->refreshToken, "refresh-stored");
        EXPECT_GT(loggedTimes("signIn failed: " + c.error), 0);
    }
    // The opener's reason goes to the log only.
    EXPECT_EQ(loggedTimes("browser sign-in did not start: xdg-open exited with status 4"), 1);
}

TEST_F(AuthServiceTest, LoginUrlReachesTheBrowserOnlyAsAnAbsoluteWebAddress) {
    struct Case {
        const char* loginUrl;
        bool opened;
    };
    const Case cases[] = {
        {"https://console.test/login?a=att-1", true},
        {"HTTP://Console.Test:8443/login#top", true},
        {"http://127.0.0.1:8790/login?attempt_id=x%2By", true},
        {"file:///etc/passwd", false},
        {"/login?a=att-1", false},
        {"login", false},
        {"not a url", false},
        {"", false},
        {" https://console.test/login", false},
        {"javascript:alert(1)", false},
        {"mailto:ann@example.test", false},
        {"ftp://console.test/login", false},
        {"korvalinth://auth#attempt_id=att-1&code=c", false},
        {"https:///login", false},
        {"http://", false},
    };
    // Outlives the browser script that writes to it, and is emptied per case so that an address
    // from an earlier one cannot pass for this one's.
    std::optional<std::string> opened;
    browser = [&opened](std::string url, CallbackFilter) -> awaitable<std::string> {
        opened = std::move(url);
        co_return "korvalinth://auth#attempt_id=att-1&code=c";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loginUrl);
        opened.reset();
        // Leaves out expires_in, which a sign-in can do without.
        auto start = boost::json::serialize(boost::json::object{{"attempt_id", "att-1"}, {"login_url", c.loginUrl}});
        // The handler is kept beyond this pass of the loop, so it takes its own copy of the body.
        console.on("/api/auth/device/start", [start](const auto&) { return Reply{200, start}; });
        if (c.opened) {
            signIn();
            EXPECT_EQ(opened, c.loginUrl);  // as the console gave it
        } else {
            // Successful cases before this one have already made exchanges, so the count is taken
            // afresh.
            auto exchanges = console.count("/api/auth/device/exchange");
            EXPECT_EQ(failedSignIn(), "Invalid login URL from server");
            EXPECT_EQ(opened, std::nullopt);
            EXPECT_EQ(state.phase(), Phase::loggedOut);
            EXPECT_EQ(state.loginError(), "Invalid login URL from server");
            EXPECT_EQ(console.count("/api/auth/device/exchange"), exchanges);
        }
    }
    EXPECT_GT(loggedTimes("signIn failed: Invalid login URL from server"), 0);
}

TEST_F(AuthServiceTest, OnlyTheWaitingAttemptsCallbackEndsTheBrowserWait) {
    // The browser delivers these callbacks in turn. Those the attempt refuses
    // are dropped and the wait goes on, as on the desktop's callback socket.
    browser = [](std::string, CallbackFilter accept) -> awaitable<std::string> {
        // "att-10" would slip through a prefix comparison and "ATT-1" through one that ignores
        // case. The next two lack the id or carry it in the query. Only the last URL names the
        // attempt in the fragment exactly.
        for (const char* url : {"korvalinth://auth#attempt_id=att-0&code=stale-code",
                                "korvalinth://auth#attempt_id=att-10&code=stale-code",
                                "korvalinth://auth#attempt_id=ATT-1&code=stale-code",
                                "korvalinth://auth#code=stale-code",
                                "korvalinth://auth?attempt_id=att-1&code=stale-code",
                                "korvalinth://auth#attempt_id=att-1&code=right"}) {
            if (accept(url)) co_return url;
        }
        // Reached when the filter refuses all six URLs; the sign-in then fails instead of waiting
        // on.
        throw WebAuthError(WebAuthError::Case::noCallbackURL);
    };
    signIn();
    EXPECT_EQ(console.count("/api/auth/device/exchange"), 1);
    EXPECT_EQ(bodyOf(console.requests()[1]).at("code"), "right");
    // A dropped callback may still carry somebody's code, so no log entry may contain it.
    for (const auto& entry : LogStore::shared().entries())
        EXPECT_EQ(entry.message.find("stale-code"), std::string::npos) << entry.message;
}

TEST_F(AuthServiceTest, CancelledSignInReturnsToSignedInOnlyWithAnUnexpiredStoredSession) {
    browser = [](std::string, CallbackFilter) -> awaitable<std::string> {
        throw WebAuthError(WebAuthError::Case::canceled);
        co_return "";
    };
    // The stored session decides where a cancel leads: an hour left means logged in, a minute past
    // expiry means logged out. Neither shows a login error, since the user chose to stop.
    for (auto [validFor, phase] : {std::pair{3600s, Phase::loggedIn}, {-60s, Phase::loggedOut}}) {
        SCOPED_TRACE(validFor.count());
        storeBundle(validFor);
        // A new service has no bundle in memory, so the result comes from the keychain item just
        // written.
        makeService(console.baseUrl());
        EXPECT_EQ(failedSignIn(), "canceled");
        EXPECT_EQ(state.phase(), phase);
        EXPECT_EQ(state.loginError(), std::nullopt);
    }
    // An item that cannot be decoded counts as no session and must not replace the cancel error
    // with one of its own.
    keychain.setItem(TokenStore::defaultService(), TokenStore::defaultAccount, "not a bundle");
    makeService(console.baseUrl());
    EXPECT_EQ(failedSignIn(), "canceled");
    EXPECT_EQ(state.phase(), Phase::loggedOut);

    // An expired session still held in memory (its refresh failed at start)
    // does not count either.
    storeBundle(-60s);
    makeService(console.baseUrl());
    console.on("/api/auth/token/refresh", [](const auto&) { return Reply{503, "down"}; });
    // Loads the expired bundle into memory: the refresh gets a 503, which does not end the session
    // but leaves it unusable, so restoring reports false.
    EXPECT_FALSE(run([this] { return service->restoreSession(); }));
    EXPECT_EQ(failedSignIn(), "canceled");
    EXPECT_EQ(state.phase(), Phase::loggedOut);
}

TEST_F(AuthServiceTest, CancelEndsTheWaitingSignInAndOneStillStartingNeverOpensTheBrowser) {
    // Each browser session waits for its callback until it is cancelled.
    browser = [this](std::string, CallbackFilter) -> awaitable<std::string> {
        runtime::EventStream<std::string> callback;
        // The copy in the lambda shares its stream with the local one, so finishing it wakes the
        // wait below with no value. Each session overwrites the hook, which thus belongs to the
        // latest.
        browserCancelled = [callback] { callback.finish(); };
        auto url = co_await callback.next();
        if (!url) throw WebAuthError(WebAuthError::Case::canceled);
        co_return *url;
    };
    // Starts a sign-in, waits until ready() holds, cancels, and expects the sign-in to end with
    // the canceled error in the given phase. The exchange count is compared with zero for the
    // whole test, so this has to run before any sign-in that succeeds.
    auto cancelWhen = [this](auto ready, Phase after) {
        auto signIn = korvalinth::testing::spawnNow(rt.main(), [this] { return service->signIn(); });
        ASSERT_TRUE(pumpUntil(ready));
        run([this] { return service->cancelSignIn(); });
        ASSERT_TRUE(pumpUntil([&] { return signIn->done; }));
        auto error = korvalinth::testing::webAuthErrorIn(signIn->error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->which(), WebAuthError::Case::canceled);
        EXPECT_EQ(state.phase(), after);
        EXPECT_EQ(state.loginError(), std::nullopt);
        EXPECT_EQ(console.count("/api/auth/device/exchange"), 0);
    };

    // Waiting in the browser.
    cancelWhen([&] { return browserSessions == 1; }, Phase::loggedOut);

    // Still waiting for the console: the browser never opens.
    console.on("/api/auth/device/start", [](const auto&) {
        return Reply{200, R"({"attempt_id":"att-1","login_url":"https://console.test/login","expires_in":600})", 400ms};
    });
    cancelWhen([&] { return state.phase() == Phase::loggingIn; }, Phase::loggedOut);
    // Still the one session from the first part: the late start answer must not open another.
    EXPECT_EQ(browserSessions, 1);

    // A stored, unexpired session comes back.
    storeBundle(1h);
    // Starts over with nothing in memory, so the phase after the cancel has to come from the
    // stored bundle.
    makeService(console.baseUrl());
    cancelWhen([&] { return browserSessions == 2; }, Phase::loggedIn);

    // A cancel while no sign-in runs does not hold back the next one.
    browser = [](std::string, CallbackFilter) -> awaitable<std::string> {
        co_return "korvalinth://auth#attempt_id=att-1&code=c";
    };
    // A cancel remembered from here would end the sign-in below before it began.
    run([this] { return service->cancelSignIn(); });
    signIn();
}

TEST_F(AuthServiceTest, SecondSignInWhileTheFirstWaitsReturnsAtOnce) {
    // The test keeps one end and the script a copy of the same stream, so the push further down
    // answers the waiting browser.
    runtime::EventStream<std::string> callback;
    browser = [callback](std::string, CallbackFilter) -> awaitable<std::string> {
        auto url = co_await callback.next();
        co_return url.value_or("");
    };
    auto first = korvalinth::testing::spawnNow(rt.main(), [this] { return service->signIn(); });
    ASSERT_TRUE(pumpUntil([&] { return browserSessions == 1; }));
    ASSERT_EQ(state.phase(), Phase::loggingIn);
    // Comes back without an error while the first is still open; the counts below show that it
    // neither asked the console nor opened a second browser.
    run([this] { return service->signIn(); });
    EXPECT_EQ(browserSessions, 1);
    EXPECT_EQ(console.count("/api/auth/device/start"), 1);
    EXPECT_EQ(state.phase(), Phase::loggingIn);
    callback.push("korvalinth://auth#attempt_id=att-1&code=c");
    ASSERT_TRUE(pumpUntil([&] { return first->done; }));
    EXPECT_FALSE(first->error);
    EXPECT_EQ(state.phase(), Phase::loggedIn);
}

TEST_F(AuthServiceTest, RestoreRefreshesTheStoredSession) {
    // No item: nothing sent.
    EXPECT_FALSE(run([this] { return service->restoreSession(); }));
    // Also makes the refresh in the next step the first recorded request, which the index 0 there
    // depends on.
    EXPECT_TRUE(console.requests().empty());
    EXPECT_EQ(state.phase(), Phase::loggedOut);

    // A stored bundle valid for hours is refreshed all the same.
    storeBundle(5h);
    EXPECT_TRUE(run([this] { return service->restoreSession(); }));
    EXPECT_EQ(console.count("/api/auth/token/refresh"), 1);
    EXPECT_EQ(bodyOf(console.requests()[0]).at("refresh_token"), "refresh-stored");
    EXPECT_EQ(state.phase(), Phase::loggedIn);
    // The device id and refresh token now carry the salt "refresh1" of the first refresh answer,
    // in place of the stored ones.
    EXPECT_EQ(state.deviceId(), "console-device-refresh1");
    EXPECT_EQ(state.user(), (AuthUser{"ann@example.test", "Ann", {}}));
    EXPECT_EQ(storedBundle()->refreshToken, "refresh-refresh1");
    // The stored bundle named another user; the profile fetched after the refresh has to reach
    // both the state and the keychain.
    EXPECT_EQ(storedBundle()->user, state.user());
}

TEST_F(AuthServiceTest, RestoreWhileOfflineKeepsTheStoredSession) {
    makeService("http://127.0.0.1:1");  // nothing listens there
    // With the console out of reach, the remaining lifetime alone decides: an hour left restores
    // the session, a minute past expiry does not. Neither case may delete the item, as a failed
    // connection says nothing about the refresh token.
    for (auto [validFor, phase] : {std::pair{3600s, Phase::loggedIn}, {-60s, Phase::loggedOut}}) {
        storeBundle(validFor);
        EXPECT_EQ(run([this] { return service->restoreSession(); }), phase == Phase::loggedIn);
        EXPECT_EQ(state.phase(), phase);
        EXPECT_EQ(storedBundle()->refreshToken, "refresh-stored");
    }
    // The expired bundle stays cached; the next request for a token tries again.
    EXPECT_EQ(run([this] { return service->accessToken(); }), jwtFor("user-1", "stored"));
}

TEST_F(AuthServiceTest, RefreshOutcomes) {
    struct Case {
        unsigned status;
        std::string body;
        std::string log;
        bool signedOut;
        std::optional<std::string> loginError;
    };
    // Only a 401 ends the session. A 503, or a 200 without the other token fields, leaves it in
    // place. The login error is the "error" text of the 401 body, or "unauthorized" when the body
    // is not JSON or the field is null.
    const Case cases[] = {
        {503, "down", "refresh http 503", false, std::nullopt},
        {200, R"({"access_token":"a"})", "", false, std::nullopt},
        {401, R"({"error":"revoked"})", "refresh 401: revoked", true, "revoked"},
        {401, "not json", "refresh 401: unauthorized", true, "unauthorized"},
        {401, R"({"error":null})", "refresh 401: unauthorized", true, "unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        SetUp();
        // Thirty seconds are inside the one-minute margin, so asking for a token triggers a
        // refresh, while the old token is still valid should that fail.
        storeBundle(30s);
        int signOuts = 0;
        std::function<awaitable<void>()> onSignedOut = [&signOuts]() -> awaitable<void> {
            ++signOuts;
            co_return;
        };
        run([&] { return service->setOnSignedOut(onSignedOut); });
        console.on("/api/auth/token/refresh", [&](const auto&) { return Reply{c.status, c.body}; });
        auto token = run([this] { return service->accessToken(); });
        if (c.signedOut) {
            EXPECT_EQ(token, std::nullopt);
            // Exactly once: the callback must neither be skipped nor run twice for one revoked
            // session.
            EXPECT_EQ(signOuts, 1);
            EXPECT_FALSE(storedBundle());
            EXPECT_EQ(state.phase(), Phase::loggedOut);
            EXPECT_EQ(state.loginError(), c.loginError);
        } else {
            // A failed refresh falls back to the token already held.
            EXPECT_EQ(token, jwtFor("user-1", "stored"));
            EXPECT_EQ(signOuts, 0);
            EXPECT_EQ(storedBundle()->refreshToken, "refresh-stored");
        }
        if (!c.log.empty()) {
            EXPECT_GT(loggedTimes(c.log), 0);
        }
    }
}

TEST_F(AuthServiceTest, RefreshHappensWithSixtySecondsOrLessLeft) {
    // The margin is 60 seconds. Some time passes between storing and asking, so the 61s case has
    // up to a second to spare, and the 60s case may already be slightly below the limit.
    for (auto [left, refreshed] : {std::pair{61s, false}, {60s, true}, {-5s, true}}) {
        SCOPED_TRACE(left.count());
        SetUp();
        storeBundle(left);
        // Earlier cases have refreshed too, so only the difference counts.
        auto before = console.count("/api/auth/token/refresh");
        run([this] { return service->accessToken(); });
        EXPECT_EQ(console.count("/api/auth/token/refresh") - before, refreshed ? 1 : 0);
    }
}

TEST_F(AuthServiceTest, CallersNeedingARefreshShareOne) {
    storeBundle(30s);
    // Keeps the first refresh open long enough for the second caller to arrive during it.
    refreshDelay = 300ms;
    auto first = korvalinth::testing::spawnNow(rt.main(), [this] { return service->accessToken(); });
    // Passing true forces a refresh, yet this caller must join the one under way. A second request
    // would present a refresh token that the first is about to replace.
    auto second = korvalinth::testing::spawnNow(rt.main(), [this] { return service->validBundle(true); });
    ASSERT_TRUE(pumpUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(console.count("/api/auth/token/refresh"), 1);
    // The outer optional is the coroutine's result, the inner one the token, so both are checked
    // before the double dereference.
    ASSERT_TRUE(first->value && *first->value);
    EXPECT_EQ(**first->value, jwtFor("user-1", "refresh1"));
    EXPECT_EQ((*second->value)->accessToken, **first->value);
}

TEST_F(AuthServiceTest, SignOutEndsTheLocalSessionWhateverTheConsoleSays) {
    int signOuts = 0;
    std::function<awaitable<void>()> onSignedOut = [&signOuts]() -> awaitable<void> {
        ++signOuts;
        co_return;
    };
    run([&] { return service->setOnSignedOut(onSignedOut); });

    // Without a bundle: no request, the item is deleted all the same.
    storeBundle(1h);
    // The item was written after the service was built and nothing has loaded it, so the service
    // has no refresh token to send with a logout.
    run([this] { return service->signOut(); });
    EXPECT_TRUE(console.requests().empty());
    EXPECT_FALSE(storedBundle());
    EXPECT_EQ(signOuts, 1);

    signIn();
    // The refused logout must not keep the local session alive; bundle, phase and device id go all
    // the same.
    console.on("/api/auth/logout", [](const auto&) { return Reply{500, "no"}; });
    run([this] { return service->signOut(); });
    // The logout is the latest request and carries the refresh token of the sign-in just made.
    EXPECT_EQ(bodyOf(console.requests().back()).at("refresh_token"), "refresh-signin");
    EXPECT_FALSE(storedBundle());
    EXPECT_EQ(signOuts, 2);
    EXPECT_EQ(state.phase(), Phase::loggedOut);
    EXPECT_EQ(state.deviceId(), std::nullopt);
    EXPECT_EQ(run([this] { return service->accessToken(); }), std::nullopt);
}

TEST_F(AuthServiceTest, RefreshAnswerAfterASignOutDoesNotBringTheSessionBack) {
    storeBundle(30s);
    refreshDelay = 400ms;
    auto refreshing = korvalinth::testing::spawnNow(rt.main(), [this] { return service->validBundle(true); });
    // The console has counted the request but holds its answer for 400 ms, so the sign-out falls
    // between the two.
    ASSERT_TRUE(pumpUntil([&] { return console.count("/api/auth/token/refresh") == 1; }));
    run([this] { return service->signOut(); });
    ASSERT_TRUE(pumpUntil([&] { return refreshing->done; }));
    // The answer holds a valid new bundle. Storing it would sign the user in again behind their
    // back, so the waiting caller gets nothing and the keychain stays empty.
    EXPECT_EQ(*refreshing->value, std::nullopt);
    EXPECT_FALSE(storedBundle());
    EXPECT_EQ(state.phase(), Phase::loggedOut);
    EXPECT_EQ(run([this] { return service->accessToken(); }), std::nullopt);
}

TEST_F(AuthServiceTest, ProfileAnswerAfterASignOutDoesNotBringTheSessionBack) {
    signIn();
    // Set after the sign-in, whose own profile request should not be slowed.
    meDelay = 400ms;
    auto profile = korvalinth::testing::spawnNow(rt.main(), [this] { return service->fetchMe(); });
    // The sign-in made the first profile request, so the second is the one now being held.
    ASSERT_TRUE(pumpUntil([&] { return console.count("/api/me") == 2; }));
    run([this] { return service->signOut(); });
    ASSERT_TRUE(pumpUntil([&] { return profile->done; }));
    EXPECT_FALSE(storedBundle());
    EXPECT_EQ(state.user(), std::nullopt);
}

TEST_F(AuthServiceTest, RevokedSessionStaysGoneWhenTheKeychainCannotDeleteIt) {
    storeBundle(30s);
    // Deleting fails from here on, so the revoked bundle stays in the keychain and could be read
    // again.
    keychain.failRemovalsWith(keychain::KeychainStatus::failed);
    console.on("/api/auth/token/refresh", [](const auto&) { return Reply{401, R"({"error":"revoked"})"}; });
    // The sign-out callback asks for a token at once, as the signalling
    // session's reconnect does: it must get none, without waiting on the
    // refresh that is signing out.
    std::optional<std::string> tokenDuringSignOut = "unset";
    std::function<awaitable<void>()> onSignedOut = [this, &tokenDuringSignOut]() -> awaitable<void> {
        tokenDuringSignOut = co_await service->accessToken();
    };
    run([&] { return service->setOnSignedOut(onSignedOut); });

    // If the callback waited for the refresh that called it, neither would finish; the short limit
    // turns that into a failure after five seconds.
    EXPECT_EQ(run([this] { return service->accessToken(); }, 5s), std::nullopt);
    EXPECT_EQ(tokenDuringSignOut, std::nullopt);
    // The item is still stored and looks usable, but the service must not load it again. The
    // unchanged refresh count below shows it was not tried.
    EXPECT_EQ(run([this] { return service->accessToken(); }), std::nullopt);
    EXPECT_EQ(console.count("/api/auth/token/refresh"), 1);

    // A new sign-in stores and uses its own bundle again.
    keychain.failRemovalsWith(keychain::KeychainStatus::success);
    signIn();
    EXPECT_EQ(run([this] { return service->accessToken(); }), jwtFor("user-1", "signin"));
}

TEST_F(AuthServiceTest, WithoutAKeychainTheSessionLastsThisRun) {
    keychain.failWith(keychain::KeychainStatus::unavailable);
    signIn();
    run([this] { return service->fetchMe(); });
    EXPECT_EQ(run([this] { return service->accessToken(); }), jwtFor("user-1", "signin"));
    // Logged once, although the service goes on to fetch the profile and hand out a token after
    // the sign-in.
    EXPECT_EQ(loggedTimes("keychain unavailable: the sign-in is kept for this run only"), 1);
}

TEST_F(AuthServiceTest, ARefreshedSessionTheKeychainRefusesLastsThisRunAndIsSavedLater) {
    const std::string refusal = "keychain refused the sign-in: it is kept for this run and saved again at the next refresh";
    // Other tests share the log, so the number of lines from before is subtracted at the end.
    const int loggedBefore = loggedTimes(refusal);
    signIn();
    keychain.failWith(keychain::KeychainStatus::failed);  // locked, or access denied
    auto refreshed = run([this] { return service->validBundle(true); });
    ASSERT_TRUE(refreshed);
    // The fixture can still read the item while the service's calls fail, and finds the bundle
    // from before the refresh.
    EXPECT_EQ(storedBundle()->refreshToken, "refresh-signin");

    // Reading the store again (as a restore does) gives the rotated bundle,
    // whose refresh token is the one the console still takes.
    EXPECT_TRUE(run([this] { return service->restoreSession(); }));
    // Collected in the order sent. The second must be the token the first refresh returned: a
    // restore that read the stale keychain item would send "refresh-signin" twice.
    std::vector<std::string> refreshTokensSent;
    for (const auto& request : console.requests()) {
        if (request.path == "/api/auth/token/refresh") {
            refreshTokensSent.emplace_back(bodyOf(request).at("refresh_token").as_string());
        }
    }
    EXPECT_EQ(refreshTokensSent, (std::vector<std::string>{"refresh-signin", refreshed->refreshToken}));
    EXPECT_EQ(state.phase(), Phase::loggedIn);
    // Both the forced refresh and the one in the restore are refused by the keychain, but the line
    // appears once.
    EXPECT_EQ(loggedTimes(refusal) - loggedBefore, 1);

    // Once the keychain takes writes again, the next refresh is saved.
    keychain.failWith(keychain::KeychainStatus::success);
    auto saved = run([this] { return service->validBundle(true); });
    ASSERT_TRUE(saved);
    EXPECT_EQ(storedBundle()->refreshToken, saved->refreshToken);
}

TEST_F(AuthServiceTest, ConsoleBaseComesFromTheEnvironmentThenTheSettingThenTheBuiltIn) {
    struct Case {
        const char* environment;
        std::optional<std::string> setting;
        std::string base;
    };
    const std::string builtIn = std::string(AuthService::defaultConsoleURL().buffer());
    const Case cases[] = {
        {" \thttp://env.test:8080/ ", "http://setting.test", "http://env.test:8080"},
        {"  ", "\thttp://setting.test/base/", "http://setting.test/base"},
        {nullptr, "  ", builtIn},
        {"not a url", "ftp://setting.test", builtIn},
        {"http://env.test/#fragment", "http://setting.test", "http://setting.test"},
        {nullptr, std::nullopt, builtIn},
    };
    for (const auto& c : cases) {
        if (c.environment) setenv("KORVALINTH_CONSOLE_URL", c.environment, 1);
        else unsetenv("KORVALINTH_CONSOLE_URL");
        makeService(c.setting);
        auto base = run([this] { return service->consoleBase(); });
        // The built-in address may end in a slash, which the service does not report, so the
        // expected value loses it too.
        EXPECT_EQ(base, c.base.back() == '/' ? c.base.substr(0, c.base.size() - 1) : c.base);
    }
    unsetenv("KORVALINTH_CONSOLE_URL");

    makeService("http://unused.test");
    // The added slash checks that an update at run time is normalized like the addresses above.
    run([this] { return service->updateConsoleBase(boost::urls::url(console.baseUrl() + "/")); });
    EXPECT_EQ(run([this] { return service->consoleBase(); }), console.baseUrl());
    EXPECT_GT(loggedTimes("console base updated to " + console.baseUrl()), 0);
    signIn();  // no "//api/..." paths
    EXPECT_EQ(console.requests().front().path, "/api/auth/device/start");
}

TEST_F(AuthServiceTest, ANewConsoleServesTheNextSignInWhileTheSessionStaysWithTheConsoleThatIssuedIt) {
    // Its tokens carry the salts "new" and "new-refresh", so its answers cannot be mistaken for
    // the first console's.
    ScriptedConsole newConsole;
    newConsole.on("/api/auth/device/start", [](const auto&) {
        return Reply{200, R"({"attempt_id":"att-1","login_url":"https://new.test/login","expires_in":600})"};
    });
    newConsole.on("/api/auth/device/exchange", [](const auto&) { return Reply{200, tokenReply("new")}; });
    newConsole.on("/api/auth/token/refresh", [](const auto&) { return Reply{200, tokenReply("new-refresh")}; });
    newConsole.on("/api/me", [](const auto&) { return Reply{200, R"({"user":{"email":"new@example.test"}})"}; });
    newConsole.on("/api/auth/logout", [](const auto&) { return Reply{200, "{}"}; });

    signIn();
    // The update changes the address reported and used for the next sign-in, while the running
    // session keeps refreshing at the console that issued its tokens.
    run([&] { return service->updateConsoleBase(boost::urls::url(newConsole.baseUrl())); });
    EXPECT_EQ(run([this] { return service->consoleBase(); }), newConsole.baseUrl());
    run([this] { return service->validBundle(true); });
    run([this] { return service->fetchMe(); });
    EXPECT_EQ(console.count("/api/auth/token/refresh"), 1);
    // One profile request from the sign-in and one from the explicit fetch.
    EXPECT_EQ(console.count("/api/me"), 2);
    EXPECT_TRUE(newConsole.requests().empty());

    // After a restart the stored session still belongs to its console.
    makeService(newConsole.baseUrl());
    EXPECT_TRUE(run([this] { return service->restoreSession(); }));
    EXPECT_EQ(console.count("/api/auth/token/refresh"), 2);
    EXPECT_TRUE(newConsole.requests().empty());

    // The sign-out (with the refresh token) goes there too; the next sign-in to the new console.
    run([this] { return service->signOut(); });
    EXPECT_EQ(console.count("/api/auth/logout"), 1);
    // The sign-out forgets the issuing console, otherwise the next session would be tied to the
    // old one.
    EXPECT_FALSE(defaults.object(AuthService::issuingConsoleKey));
    EXPECT_TRUE(newConsole.requests().empty());
    signIn();
    EXPECT_EQ(newConsole.count("/api/auth/device/start"), 1);
    EXPECT_EQ(newConsole.count("/api/auth/device/exchange"), 1);
    EXPECT_EQ(defaults.string(AuthService::issuingConsoleKey), newConsole.baseUrl());
    run([this] { return service->validBundle(true); });
    EXPECT_EQ(newConsole.count("/api/auth/token/refresh"), 1);
    // Still the two refreshes from before: the new session refreshes at its own console.
    EXPECT_EQ(console.count("/api/auth/token/refresh"), 2);
}

}  // namespace
