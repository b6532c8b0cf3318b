// The stored session: restoring and refreshing it, signing out, and what
// happens when the keychain refuses it.

#include "AuthServiceTest.h"

using namespace korvalinth::authtest;

namespace {

// Runs a restore first with nothing stored and then with a bundle. The phase, user and device id
// must come out of the second call alone, because the first one must leave the state logged out.
TEST_F(AuthServiceTest, RestoreRefreshesTheStoredSession) {
    // No item: nothing sent.
    EXPECT_FALSE(run([this] { return service->restoreSession(); }));
    EXPECT_TRUE(console.requests().empty());
    EXPECT_EQ(state.phase(), Phase::loggedOut);

    // A stored bundle valid for hours is refreshed all the same.
    storeBundle(5h);
    EXPECT_TRUE(run([this] { return service->restoreSession(); }));
    EXPECT_EQ(console.count("/api/auth/token/refresh"), 1);
    // The request carries the stored refresh token, and the answer replaces it: refresh-stored
    // goes out, and refresh-refresh1 is what the keychain must hold afterwards. A restore that
    // kept the old token would fail the check of the stored bundle below.
    EXPECT_EQ(bodyOf(console.requests()[0]).at("refresh_token"), "refresh-stored");
    EXPECT_EQ(state.phase(), Phase::loggedIn);
    EXPECT_EQ(state.deviceId(), "console-device-refresh1");
    EXPECT_EQ(state.user(), (AuthUser{"ann@example.test", "Ann", {}}));
    EXPECT_EQ(storedBundle()->refreshToken, "refresh-refresh1");
    // The keychain copy must carry the same user as the published state, so saving the new tokens
    // without the profile is not enough.
    EXPECT_EQ(storedBundle()->user, state.user());
}

// With the console out of reach the refresh cannot succeed, so the time left on the stored bundle
// decides: 3600 s left gives a session on the old token, 60 s past expiry gives none. In both
// rounds the stored refresh token has to survive.
TEST_F(AuthServiceTest, RestoreWhileOfflineKeepsTheStoredSession) {
    makeService("http://127.0.0.1:1");  // nothing listens there
    // Both rounds use the same service, so the second restore has to take the phase from logged in
    // back to logged out.
    for (auto [validFor, phase] : {std::pair{3600s, Phase::loggedIn}, {-60s, Phase::loggedOut}}) {
        storeBundle(validFor);
        EXPECT_EQ(run([this] { return service->restoreSession(); }), phase == Phase::loggedIn);
        EXPECT_EQ(state.phase(), phase);
        EXPECT_EQ(storedBundle()->refreshToken, "refresh-stored");
    }
    // The expired bundle stays cached; the next request for a token tries again.
    EXPECT_EQ(run([this] { return service->accessToken(); }), jwtFor("user-1", "stored"));
}

// Shows which refresh answers end the session. A 401 does, whatever its body; a 503, or a 200
// whose body lacks the other tokens, leaves the session as it was. The bundle has 30 s left, which
// is under the refresh limit, so asking for a token sends a refresh.
TEST_F(AuthServiceTest, RefreshOutcomes) {
    struct Case {
        unsigned status;
        std::string body;
        std::string log;
        bool signedOut;
        // Compared in the signed-out cases alone; the other rows leave it empty.
        std::optional<std::string> loginError;
    };
    const Case cases[] = {
        {503, "down", "refresh http 503", false, std::nullopt},
        {200, R"({"access_token":"a"})", "", false, std::nullopt},
        {401, R"({"error":"revoked"})", "refresh 401: revoked", true, "revoked"},
        {401, "not json", "refresh 401: unauthorized", true, "unauthorized"},
        {401, R"({"error":null})", "refresh 401: unauthorized", true, "unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Called by hand on top of the run the test framework makes, so that a sign-out in one
        // case is not the starting point of the next.
        SetUp();
        storeBundle(30s);
        int signOuts = 0;
        std::function<awaitable<void>()> onSignedOut = [&signOuts]() -> awaitable<void> {
            ++signOuts;
            co_return;
        };
        run([&] { return service->setOnSignedOut(onSignedOut); });
        // The handler holds the case by reference, which works because the request it answers is
        // over before this round of the loop ends.
        console.on("/api/auth/token/refresh", [&](const auto&) { return Reply{c.status, c.body}; });
        auto token = run([this] { return service->accessToken(); });
        if (c.signedOut) {
            EXPECT_EQ(token, std::nullopt);
            EXPECT_EQ(signOuts, 1);
            EXPECT_FALSE(storedBundle());
            EXPECT_EQ(state.phase(), Phase::loggedOut);
            EXPECT_EQ(state.loginError(), c.loginError);
        } else {
            // A failed refresh falls back on the token at hand, which still has its 30 s.
            EXPECT_EQ(token, jwtFor("user-1", "stored"));
            EXPECT_EQ(signOuts, 0);
            EXPECT_EQ(storedBundle()->refreshToken, "refresh-stored");
        }
        // An empty text means no log line is checked. The count is compared with zero and not with
        // one because two cases expect the same line, "refresh 401: unauthorized".
        if (!c.log.empty()) {
            EXPECT_GT(loggedTimes(c.log), 0);
        }
    }
}

// Pins the limit from both sides: 61 s left sends no refresh, 60 s does, and so does a bundle that
// expired 5 s ago. Time passing during the test shortens what is left, so the 61 s round must
// reach the service within a second.
TEST_F(AuthServiceTest, RefreshHappensWithSixtySecondsOrLessLeft) {
    for (auto [left, refreshed] : {std::pair{61s, false}, {60s, true}, {-5s, true}}) {
        SCOPED_TRACE(left.count());
        SetUp();
        storeBundle(left);
        // The check uses the difference, so requests counted in earlier rounds do not matter.
        auto before = console.count("/api/auth/token/refresh");
        run([this] { return service->accessToken(); });
        EXPECT_EQ(console.count("/api/auth/token/refresh") - before, refreshed ? 1 : 0);
    }
}

// The delayed answer keeps the first refresh open while the second caller arrives. That caller
// passes true, which asks for a refresh even when the token is still good, and must still join the
// one under way.
TEST_F(AuthServiceTest, CallersNeedingARefreshShareOne) {
    storeBundle(30s);
    refreshDelay = 300ms;
    auto first = korvalinth::testing::spawnNow(rt.main(), [this] { return service->accessToken(); });
    auto second = korvalinth::testing::spawnNow(rt.main(), [this] { return service->validBundle(true); });
    ASSERT_TRUE(pumpUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(console.count("/api/auth/token/refresh"), 1);
    // The value is an optional inside an optional: the outer one is filled when the coroutine has
    // returned, the inner one when it returned a token. Both are checked before the double
    // dereference.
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
    // Nothing has made the service read the keychain yet, so it holds no refresh token to send to
    // the console. The sign-out callback must run even so.
    run([this] { return service->signOut(); });
    EXPECT_TRUE(console.requests().empty());
    EXPECT_FALSE(storedBundle());
    EXPECT_EQ(signOuts, 1);

    signIn();
    // A refused logout must not keep the local session alive: the item, the phase and the device
    // id are cleared as after a successful one.
    console.on("/api/auth/logout", [](const auto&) { return Reply{500, "no"}; });
    run([this] { return service->signOut(); });
    EXPECT_EQ(bodyOf(console.requests().back()).at("refresh_token"), "refresh-signin");
    EXPECT_FALSE(storedBundle());
    EXPECT_EQ(signOuts, 2);
    EXPECT_EQ(state.phase(), Phase::loggedOut);
    EXPECT_EQ(state.deviceId(), std::nullopt);
    // Neither the memory nor the keychain may yield a token after the sign-out.
    EXPECT_EQ(run([this] { return service->accessToken(); }), std::nullopt);
}

// Puts a sign-out between a refresh request and its answer. The answer brings valid new tokens,
// and storing them would sign the user in again, so the service has to drop them and give the
// waiting caller nothing.
TEST_F(AuthServiceTest, RefreshAnswerAfterASignOutDoesNotBringTheSessionBack) {
    storeBundle(30s);
    refreshDelay = 400ms;
    auto refreshing = korvalinth::testing::spawnNow(rt.main(), [this] { return service->validBundle(true); });
    // The count rises once the request has reached the console, whose answer is held for 400 ms;
    // signing out before this point would not test a late answer.
    ASSERT_TRUE(pumpUntil([&] { return console.count("/api/auth/token/refresh") == 1; }));
    run([this] { return service->signOut(); });
    ASSERT_TRUE(pumpUntil([&] { return refreshing->done; }));
    EXPECT_EQ(*refreshing->value, std::nullopt);
    EXPECT_FALSE(storedBundle());
    EXPECT_EQ(state.phase(), Phase::loggedOut);
    EXPECT_EQ(run([this] { return service->accessToken(); }), std::nullopt);
}

TEST_F(AuthServiceTest, ProfileAnswerAfterASignOutDoesNotBringTheSessionBack) {
    signIn();
    // Set after the sign-in, which fetches the profile itself and would otherwise be slowed as
    // well.
    meDelay = 400ms;
    auto profile = korvalinth::testing::spawnNow(rt.main(), [this] { return service->fetchMe(); });
    // The sign-in made the first profile request, so the second is the one under test.
    ASSERT_TRUE(pumpUntil([&] { return console.count("/api/me") == 2; }));
    run([this] { return service->signOut(); });
    ASSERT_TRUE(pumpUntil([&] { return profile->done; }));
    EXPECT_FALSE(storedBundle());
    EXPECT_EQ(state.user(), std::nullopt);
}

// The refused deletion leaves the revoked bundle in the keychain, so the service itself has to
// remember not to use it. Reading the item again would bring back a session the console has ended.
TEST_F(AuthServiceTest, RevokedSessionStaysGoneWhenTheKeychainCannotDeleteIt) {
    storeBundle(30s);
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

    // The callback runs inside this very refresh. If its own request for a token waited for the
    // refresh to end, neither could finish, and the 5 s limit turns that into a failure.
    EXPECT_EQ(run([this] { return service->accessToken(); }, 5s), std::nullopt);
    // The starting text "unset" tells a callback that got no token from one that never ran.
    EXPECT_EQ(tokenDuringSignOut, std::nullopt);
    EXPECT_EQ(run([this] { return service->accessToken(); }), std::nullopt);
    // Three requests for a token, one refresh: the two later ones must not send the revoked
    // refresh token again.
    EXPECT_EQ(console.count("/api/auth/token/refresh"), 1);

    // A new sign-in stores and uses its own bundle again.
    keychain.failRemovalsWith(keychain::KeychainStatus::success);
    signIn();
    // Ignoring the revoked bundle must not extend to the one that the new sign-in stored.
    EXPECT_EQ(run([this] { return service->accessToken(); }), jwtFor("user-1", "signin"));
}

TEST_F(AuthServiceTest, WithoutAKeychainTheSessionLastsThisRun) {
    keychain.failWith(keychain::KeychainStatus::unavailable);
    signIn();
    // Gives the service one more occasion to save, after which the notice must still have been
    // logged once.
    run([this] { return service->fetchMe(); });
    EXPECT_EQ(run([this] { return service->accessToken(); }), jwtFor("user-1", "signin"));
    EXPECT_EQ(loggedTimes("keychain unavailable: the sign-in is kept for this run only"), 1);
}

// A refresh rotates the refresh token, so when the write fails the keychain is left with an
// outdated one. The service must go on with the newer bundle in memory and write it out at a later
// refresh.
TEST_F(AuthServiceTest, ARefreshedSessionTheKeychainRefusesLastsThisRunAndIsSavedLater) {
    const std::string refusal = "keychain refused the sign-in: it is kept for this run and saved again at the next refresh";
    const int loggedBefore = loggedTimes(refusal);
    signIn();
    keychain.failWith(keychain::KeychainStatus::failed);  // locked, or access denied
    auto refreshed = run([this] { return service->validBundle(true); });
    ASSERT_TRUE(refreshed);
    // The refused write left the item of the sign-in in place, one rotation behind the service.
    EXPECT_EQ(storedBundle()->refreshToken, "refresh-signin");

    // Reading the store again (as a restore does) gives the rotated bundle,
    // whose refresh token is the one the console still takes.
    EXPECT_TRUE(run([this] { return service->restoreSession(); }));
    std::vector<std::string> refreshTokensSent;
    for (const auto& request : console.requests()) {
        if (request.path == "/api/auth/token/refresh") {
            refreshTokensSent.emplace_back(bodyOf(request).at("refresh_token").as_string());
        }
    }
    // The order matters: the first refresh sends the token of the sign-in, and the restore sends
    // the one that refresh returned. A second refresh-signin here would mean the restore trusted
    // the outdated item.
    EXPECT_EQ(refreshTokensSent, (std::vector<std::string>{"refresh-signin", refreshed->refreshToken}));
    EXPECT_EQ(state.phase(), Phase::loggedIn);
    // Two refreshes met the refusal, but it is reported once.
    EXPECT_EQ(loggedTimes(refusal) - loggedBefore, 1);

    // Once the keychain takes writes again, the next refresh is saved.
    keychain.failWith(keychain::KeychainStatus::success);
    auto saved = run([this] { return service->validBundle(true); });
    ASSERT_TRUE(saved);
    EXPECT_EQ(storedBundle()->refreshToken, saved->refreshToken);
}

TEST_F(AuthServiceTest, ASignInTheKeychainGivesUpLaterIsShownWithItsUser) {
    storeBundle(1h);
    keychain.failWith(keychain::KeychainStatus::failed);  // locked at start
    EXPECT_FALSE(run([this] { return service->restoreSession(); }));
    EXPECT_EQ(state.phase(), Phase::loggedOut);
    // An unreadable keychain gives no token, but it must not be remembered as an empty one, or the
    // request after the unlock would find nothing either.
    EXPECT_EQ(run([this] { return service->accessToken(); }), std::nullopt);
    EXPECT_EQ(state.phase(), Phase::loggedOut);

    // Unlocked: the next request for a token (a reconnect) finds the sign-in.
    keychain.failWith(keychain::KeychainStatus::success);
    EXPECT_EQ(run([this] { return service->accessToken(); }), jwtFor("user-1", "stored"));
    EXPECT_EQ(state.phase(), Phase::loggedIn);
    // This user comes out of the stored bundle itself; with an hour left no refresh is needed to
    // show it.
    EXPECT_EQ(state.user(), (AuthUser{"old@example.test", "Old", {}}));
    EXPECT_EQ(state.deviceId(), "console-device-stored");
    EXPECT_EQ(state.loginError(), std::nullopt);
}

// A keychain whose writes answer only when let go, and then as refused: a
// write that timed out while the keyring waited for its unlock, and that the
// keyring may still carry out.
class HeldWritesKeychain final : public keychain::Keychain {
public:
    awaitable<keychain::KeychainRead> read(std::string service, std::string account) override {
        return items.read(std::move(service), std::move(account));
    }
    // Stays suspended until the test pushes to letGo, then reports failure without putting
    // anything into items.
    awaitable<keychain::KeychainStatus> write(std::string, std::string, std::string) override {
        co_await letGo.next();
        co_return keychain::KeychainStatus::failed;
    }
    awaitable<keychain::KeychainStatus> remove(std::string service, std::string account) override {
        return items.remove(std::move(service), std::move(account));
    }

    keychain::MemoryKeychain items;
    runtime::EventStream<bool> letGo;
};

// A refused save is normally kept for this run, so a refusal that arrives after a deletion could
// put the bundle back in memory. The deletion came later and has to win.
TEST(TokenStoreTest, ADeletionAskedForWhileASaveIsUnderWayWinsOverTheSavesLateAnswer) {
    runtime::Runtime rt{2};
    HeldWritesKeychain keychain;
    TokenStore store(keychain, TokenStore::defaultService(), TokenStore::defaultAccount, AppLogger::shared());
    const auto now = std::chrono::system_clock::now();
    const AuthTokenBundle bundle{jwtFor("user-1", "held"), "refresh-held", now + 1h, now + 24h, "device", "user-1", {}};

    // The save must be under way before the removal starts, and its answer is let go after the
    // removal has returned; any other order would not produce the late answer.
    auto saving = korvalinth::testing::spawnNow(rt.main(), [&] { return store.save(bundle); });
    runOnMain(rt, [&] { return store.remove(); });
    keychain.letGo.push(true);
    ASSERT_TRUE(pumpUntil([&] { return saving->done; }));
    EXPECT_EQ(runOnMain(rt, [&] { return store.load(); }), std::nullopt);
}

}  // namespace
