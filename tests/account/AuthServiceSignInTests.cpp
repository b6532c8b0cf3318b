// Signing in: the login through the browser, its failures and its cancel.

#include "AuthServiceTest.h"

using namespace korvalinth::authtest;

namespace {

// A full sign-in is three requests in a fixed order: start, exchange, profile. The checks follow
// the values that have to agree between them and then the session they leave in the state and in
// the keychain.
TEST_F(AuthServiceTest, SignInSendsThePkceLoginAndPublishesTheSession) {
    signIn();

    auto requests = console.requests();
    // Asserted, not just expected, because the lines below index into the list.
    ASSERT_EQ(requests.size(), 3u);
    auto start = bodyOf(requests[0]);
    auto exchange = bodyOf(requests[1]);
    EXPECT_EQ(requests[1].path, "/api/auth/device/exchange");
    // The challenge is the S256 of the verifier that the exchange reveals.
    EXPECT_EQ(start.at("code_challenge").as_string(),
              pkce::sha256Base64URL(std::string(exchange.at("code_verifier").as_string())));
    // 43 characters is the shortest verifier that PKCE allows.
    EXPECT_EQ(exchange.at("code_verifier").as_string().size(), 43u);
    EXPECT_EQ(start.at("state").as_string().size(), 22u);
    EXPECT_EQ(start.at("code_challenge_method"), "S256");
    // Both requests must describe the same device, so these values may not change between start
    // and exchange.
    EXPECT_EQ(start.at("device_fingerprint"), exchange.at("device_fingerprint"));
    EXPECT_EQ(start.at("device_metadata"), exchange.at("device_metadata"));
    EXPECT_EQ(start.at("device_metadata").at("platform"), "linux");
    auto machineId = std::string(exchange.at("machine_id").as_string());
    EXPECT_EQ(machineId, *deviceInfo.platformUUID());
    // The fingerprint is the hash of machine id, platform and app version joined with bars. It
    // therefore changes with the app version, while machine_id stays the same.
    EXPECT_EQ(start.at("device_fingerprint").as_string(),
              pkce::sha256Base64URL(machineId + "|linux|" + deviceInfo.appVersion()));
    EXPECT_EQ(exchange.at("attempt_id"), "att-1");
    EXPECT_EQ(exchange.at("code"), "the-code");
    EXPECT_EQ(requests[2].path, "/api/me");
    // The profile is asked for with the token the exchange has just returned.
    EXPECT_EQ(requests[2].headers.at("authorization"), "Bearer " + jwtFor("user-1", "signin"));

    EXPECT_EQ(state.deviceId(), "console-device-signin");
    EXPECT_EQ(state.user(), (AuthUser{"ann@example.test", "Ann", {}}));
    EXPECT_EQ(state.loginError(), std::nullopt);
    auto stored = storedBundle();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->userId, "user-1");
    EXPECT_EQ(stored->user, state.user());
    EXPECT_GT(loggedTimes("device login success deviceId=console-device-signin"), 0);
}

// With no machine id to read, the id kept in the defaults takes its place, and the sign-in must
// have left it there by the time it is compared.
TEST_F(AuthServiceTest, WithoutAMachineIdTheInstallIdIdentifiesTheMachine) {
    facts->machine.reset();
    signIn();
    auto exchange = bodyOf(console.requests()[1]);
    EXPECT_EQ(exchange.at("machine_id").as_string(), *defaults.string("installId"));
}

// Only the fragment is read. It is split into pairs and names before escapes are resolved, so an
// escaped "&" or "=" stays part of the value.
TEST_F(AuthServiceTest, CallbackFragmentIsDecodedOnce) {
    struct Case {
        const char* url;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    using P = std::pair<std::string, std::string>;
    // In x%2541 the "%25" becomes "%", giving x%41; decoding twice would give xA. A broken escape
    // such as "%zz" stays as it is, and c=d=e is cut at its first "=" after the name. Leading "="
    // signs and empty pairs are skipped, the last of two codes wins, and an empty code counts as
    // none.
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

// Fails the sign-in at successive stages. Each failure must show its text in the state and in the
// log, while the session stored earlier stays in the keychain untouched.
TEST_F(AuthServiceTest, FailedSignInsShowTheirErrorAndKeepTheStoredSession) {
    struct Case {
        const char* name;
        // Kept as a function so that the fault is put in place inside its own round, after the
        // fixture has been set up again.
        std::function<void()> arrange;
        std::string error;
        // How many exchange requests the failing sign-in may send. It is 1 only where the console
        // refuses the exchange itself; the other faults must stop the sign-in before a code goes
        // out.
        int exchanges;
    };
    const Case cases[] = {
        {"start refused",
         [&] { console.on("/api/auth/device/start", [](const auto&) { return Reply{500, "boom"}; }); },
         "HTTP 500: /api/auth/device/start boom", 0},
        {"callback in the query",
         [&] {
             browser = [](std::string) -> awaitable<std::string> {
                 co_return "korvalinth://auth?attempt_id=att-1&code=c";
             };
         },
         "Callback missing attempt_id/code", 0},
        {"callback of another attempt",
         [&] {
             // The attempt started is att-1, so a callback for att-0 must not be exchanged.
             browser = [](std::string) -> awaitable<std::string> {
                 co_return "korvalinth://auth#attempt_id=att-0&code=c";
             };
         },
         "Callback attempt_id mismatch", 0},
        {"browser failed to start",
         [&] {
             browser = [](std::string) -> awaitable<std::string> {
                 throw WebAuthError(WebAuthError::Case::failedToStart, "xdg-open exited with status 4");
                 // Not reached, but it makes the lambda a coroutine. Without it the exception
                 // would leave at the call, and not when the result is awaited.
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
        SetUp();
        storeBundle(1h);
        c.arrange();
        auto before = console.count("/api/auth/device/exchange");
        EXPECT_EQ(failedSignIn(), c.error);
        // The stored bundle has an hour left, yet a failure does not return to it; a cancelled
        // sign-in does.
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

// The address comes from the console's answer, so it is checked before it goes to the browser. A
// refused one ends the sign-in with an error, without a browser and without an exchange.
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
    std::optional<std::string> opened;
    browser = [&opened](std::string url) -> awaitable<std::string> {
        opened = std::move(url);
        co_return "korvalinth://auth#attempt_id=att-1&code=c";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loginUrl);
        // Cleared in every round, or a refused address would be judged by what the previous round
        // opened.
        opened.reset();
        auto start = boost::json::serialize(boost::json::object{{"attempt_id", "att-1"}, {"login_url", c.loginUrl}});
        // The handler takes a copy of the answer because it stays registered after this round's
        // string is gone.
        console.on("/api/auth/device/start", [start](const auto&) { return Reply{200, start}; });
        if (c.opened) {
            signIn();
            EXPECT_EQ(opened, c.loginUrl);  // as the console gave it
        } else {
            // The rounds share one console, so the exchanges of the accepted addresses are already
            // counted here.
            auto exchanges = console.count("/api/auth/device/exchange");
            EXPECT_EQ(failedSignIn(), "Invalid login URL from server");
            EXPECT_EQ(opened, std::nullopt);
            // The accepted addresses before this left the state logged in, so the failed attempt
            // has to have changed the phase.
            EXPECT_EQ(state.phase(), Phase::loggedOut);
            EXPECT_EQ(state.loginError(), "Invalid login URL from server");
            EXPECT_EQ(console.count("/api/auth/device/exchange"), exchanges);
        }
    }
    EXPECT_GT(loggedTimes("signIn failed: Invalid login URL from server"), 0);
}

// Checks three things about the warning: that it appears for plain http to another host, that it
// comes before the page opens, and that it leaves out the query and the fragment.
TEST_F(AuthServiceTest, APlainHttpLoginPageOnAnotherHostIsLoggedAsAWarningBeforeItOpens) {
    const std::string prefix = "login page not encrypted, the sign-in travels in the clear: ";
    struct Case {
        const char* loginUrl;
        std::optional<std::string> warned;  // the page as logged
    };
    const Case cases[] = {
        {"http://console.example.test:8080/login?attempt_id=att-1&challenge=secret-part#frag",
         "http://console.example.test:8080/login"},
        {"HTTP://10.1.2.3/login?x=secret-part", "HTTP://10.1.2.3/login"},
        {"https://console.example.test/login?x=secret-part", std::nullopt},
        {"http://127.0.0.1:8790/login?x=secret-part", std::nullopt},
        {"http://localhost/login?x=secret-part", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loginUrl);
        // The log is shared by the rounds; clearing it lets the counts below be exact.
        LogStore::shared().clear();
        auto start = boost::json::serialize(boost::json::object{{"attempt_id", "att-1"}, {"login_url", c.loginUrl}});
        console.on("/api/auth/device/start", [start](const auto&) { return Reply{200, start}; });
        // Starts at -1 so that a browser that never opened is not taken for one that opened
        // without a warning.
        int warningsWhenOpened = -1;
        browser = [&](std::string) -> awaitable<std::string> {
            // Counted from inside the browser call, which proves the order: a warning logged
            // afterwards would leave 0 here.
            warningsWhenOpened = korvalinth::testing::loggedTimesStartingWith(prefix);
            co_return "korvalinth://auth#attempt_id=att-1&code=c";
        };
        signIn();
        EXPECT_EQ(warningsWhenOpened, c.warned ? 1 : 0);
        if (c.warned) EXPECT_EQ(loggedTimes(prefix + *c.warned), 1);
        // Goes through all entries, not just the warning, because the query must not reach the log
        // by another line either.
        for (const auto& entry : LogStore::shared().entries()) {
            EXPECT_EQ(entry.message.find("secret-part"), std::string::npos) << entry.message;
            if (entry.message.starts_with(prefix)) EXPECT_EQ(entry.level, LogStore::Level::warning);
        }
    }
}

// Covers callbacks that lack a value, carry it in the query, report an error or belong to another
// attempt. None may lead to an exchange, and the values they carry must stay out of the log.
TEST_F(AuthServiceTest, ACallbackThatIsNotTheAttemptsEndsTheSignInWithItsErrorAndNoValueInTheLog) {
    struct Case {
        const char* callback;
        const char* error;
    };
    // The attempt id has to match as a whole and in letter case: ATT-1 differs from att-1, and
    // att-10 merely begins with it. A callback that reports access_denied has neither value, so it
    // ends with the same error as an incomplete one.
    const Case cases[] = {
        {"korvalinth://auth#code=stale-code", "Callback missing attempt_id/code"},
        {"korvalinth://auth#attempt_id=att-1", "Callback missing attempt_id/code"},
        {"korvalinth://auth#attempt_id=att-1&code=", "Callback missing attempt_id/code"},
        {"korvalinth://auth?attempt_id=att-1&code=stale-code", "Callback missing attempt_id/code"},
        {"korvalinth://auth?attempt_id=att-1&code=stale-code#", "Callback missing attempt_id/code"},
        {"korvalinth://auth#error=access_denied&error_description=stale-code", "Callback missing attempt_id/code"},
        {"korvalinth://auth#attempt_id=att-0&code=stale-code", "Callback attempt_id mismatch"},
        {"korvalinth://auth#attempt_id=ATT-1&code=stale-code", "Callback attempt_id mismatch"},
        {"korvalinth://auth#attempt_id=att-10&code=stale-code", "Callback attempt_id mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callback);
        LogStore::shared().clear();
        // The coroutine reads the text from the lambda's own capture, so the lambda has to outlive
        // it; browser keeps it until the next round replaces it.
        browser = [url = std::string(c.callback)](std::string) -> awaitable<std::string> { co_return url; };
        const auto exchanges = console.count("/api/auth/device/exchange");
        EXPECT_EQ(failedSignIn(), c.error);
        EXPECT_EQ(state.phase(), Phase::loggedOut);
        EXPECT_EQ(state.loginError(), c.error);
        EXPECT_EQ(console.count("/api/auth/device/exchange"), exchanges);
        EXPECT_EQ(loggedTimes(std::string("signIn failed: ") + c.error), 1);
        for (const auto& entry : LogStore::shared().entries()) {
            EXPECT_EQ(entry.message.find("stale-code"), std::string::npos) << entry.message;
            EXPECT_EQ(entry.message.find("access_denied"), std::string::npos) << entry.message;
        }
    }
}

// After a cancel the state depends on what is stored: an unexpired bundle gives logged in, while
// an expired one, an unreadable one or none gives logged out.
TEST_F(AuthServiceTest, CancelledSignInReturnsToSignedInOnlyWithAnUnexpiredStoredSession) {
    browser = [](std::string) -> awaitable<std::string> {
        throw WebAuthError(WebAuthError::Case::canceled);
        co_return "";
    };
    for (auto [validFor, phase] : {std::pair{3600s, Phase::loggedIn}, {-60s, Phase::loggedOut}}) {
        SCOPED_TRACE(validFor.count());
        storeBundle(validFor);
        // A new service has no bundle in memory, so the cancel has to look at the keychain to
        // choose the phase.
        makeService(console.baseUrl());
        EXPECT_EQ(failedSignIn(), "canceled");
        EXPECT_EQ(state.phase(), phase);
        // The caller gets "canceled" as an error, but the user asked for it, so the state shows
        // none.
        EXPECT_EQ(state.loginError(), std::nullopt);
    }
    keychain.setItem(TokenStore::defaultService(), TokenStore::defaultAccount, "not a bundle");
    makeService(console.baseUrl());
    EXPECT_EQ(failedSignIn(), "canceled");
    EXPECT_EQ(state.phase(), Phase::loggedOut);

    // An expired session still held in memory (its refresh failed at start)
    // does not count either.
    storeBundle(-60s);
    makeService(console.baseUrl());
    // A 503 does not discard the bundle, so after the restore below the service still holds the
    // expired one when the sign-in is cancelled.
    console.on("/api/auth/token/refresh", [](const auto&) { return Reply{503, "down"}; });
    EXPECT_FALSE(run([this] { return service->restoreSession(); }));
    EXPECT_EQ(failedSignIn(), "canceled");
    EXPECT_EQ(state.phase(), Phase::loggedOut);
}

TEST_F(AuthServiceTest, CancelEndsTheWaitingSignInAndOneStillStartingNeverOpensTheBrowser) {
    // Each browser session waits for its callback until it is cancelled.
    browser = [this](std::string) -> awaitable<std::string> {
        runtime::EventStream<std::string> callback;
        // Copies of the stream share its events, so finishing this copy wakes the coroutine below
        // with no value, which it turns into the cancelled error.
        browserCancelled = [callback] { callback.finish(); };
        auto url = co_await callback.next();
        if (!url) throw WebAuthError(WebAuthError::Case::canceled);
        co_return *url;
    };
    // Starts a sign-in, waits until ready holds, cancels, and checks the phase that must follow. A
    // failed assertion in here leaves the lambda and not the test, so the later calls still run.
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
        // Counted over the whole test: none of the cancelled sign-ins may get as far as an
        // exchange.
        EXPECT_EQ(console.count("/api/auth/device/exchange"), 0);
    };

    // Waiting in the browser.
    cancelWhen([&] { return browserSessions == 1; }, Phase::loggedOut);

    // Still waiting for the console: the browser never opens.
    console.on("/api/auth/device/start", [](const auto&) {
        // The 400 ms delay leaves time to cancel while the sign-in is still waiting for its login
        // address.
        return Reply{200, R"({"attempt_id":"att-1","login_url":"https://console.test/login","expires_in":600})", 400ms};
    });
    cancelWhen([&] { return state.phase() == Phase::loggingIn; }, Phase::loggedOut);
    // The count still stands at the one session of the first round, so the late answer opened
    // nothing.
    EXPECT_EQ(browserSessions, 1);

    // A stored, unexpired session comes back.
    storeBundle(1h);
    makeService(console.baseUrl());
    // The count goes on from the first round, so 2 is the first browser session of the new
    // service.
    cancelWhen([&] { return browserSessions == 2; }, Phase::loggedIn);

    // A cancel while no sign-in runs does not hold back the next one.
    browser = [](std::string) -> awaitable<std::string> {
        co_return "korvalinth://auth#attempt_id=att-1&code=c";
    };
    // If an idle cancel were remembered, the sign-in that follows would end as cancelled.
    run([this] { return service->cancelSignIn(); });
    signIn();
}

// A second call while one is waiting must neither disturb it nor start another. The first then has
// to finish normally once its callback arrives.
TEST_F(AuthServiceTest, SecondSignInWhileTheFirstWaitsReturnsAtOnce) {
    runtime::EventStream<std::string> callback;
    browser = [callback](std::string) -> awaitable<std::string> {
        auto url = co_await callback.next();
        co_return url.value_or("");
    };
    auto first = korvalinth::testing::spawnNow(rt.main(), [this] { return service->signIn(); });
    ASSERT_TRUE(pumpUntil([&] { return browserSessions == 1; }));
    ASSERT_EQ(state.phase(), Phase::loggingIn);
    // The callback is pushed further down, so a second call that waited for the first could not
    // return here.
    run([this] { return service->signIn(); });
    EXPECT_EQ(browserSessions, 1);
    EXPECT_EQ(console.count("/api/auth/device/start"), 1);
    EXPECT_EQ(state.phase(), Phase::loggingIn);
    callback.push("korvalinth://auth#attempt_id=att-1&code=c");
    ASSERT_TRUE(pumpUntil([&] { return first->done; }));
    EXPECT_FALSE(first->error);
    EXPECT_EQ(state.phase(), Phase::loggedIn);
}

}  // namespace
