// The desktop's Secret Service failing under a signed-in host: its keyring
// locked with an unlock prompt nobody answers, or its daemon gone (killed, the
// name without an owner). These cases run in a desktop of their own
// (tests/support/in-own-desktop), whose display alone sees the prompt.

#include "app/SignallingEndToEndFixture.h"
#include "platform/defaults/JsonFileDefaults.h"
#include "support/TestKeyring.h"

namespace korvalinth {
namespace {

struct SecretServiceFault {
    const char* name;
    const char* savedTokensLine;  // what the host logs when it cannot save the sign-in
    std::function<bool(std::unique_ptr<testing::ChildProcess>&)> fail;
    std::function<bool(std::unique_ptr<testing::ChildProcess>&)> recover;
};

const SecretServiceFault kFaults[] = {
    // Unlocked (as a screen unlock would), and the prompt, still up, closed.
    {"locked", "keychain refused the sign-in: it is kept for this run and saved again at the next refresh",
     [](auto&) { return testing::lockKeyring(); },
     [](auto&) { return testing::unlockKeyring() && testing::dismissUnlockPrompt(); }},
    {"gone", "keychain unavailable: the sign-in is kept for this run only",
     [](auto&) { return testing::killKeyring(); },
     [](auto& daemon) {
         daemon = testing::startKeyring();
         return daemon != nullptr;
     }},
};

// Each case leaves the Secret Service running and unlocked.
class KeyringFaultTest : public SignallingEndToEndTest {
protected:
    void TearDown() override {
        if (!testing::keyringRunning()) restartedKeyring = testing::startKeyring();
        if (testing::keyringLocked()) {
            EXPECT_TRUE(testing::unlockKeyring());
        }
        SignallingEndToEndTest::TearDown();
    }

    std::unique_ptr<testing::ChildProcess> restartedKeyring;
};

class SecretServiceFaultTest : public KeyringFaultTest, public ::testing::WithParamInterface<SecretServiceFault> {};

// The refresh and the Access Code rotation that want to save go on from
// memory, the log says so once, and the host stays registered and linkable;
// once the Secret Service is back, the next refresh stores the sign-in again.
TEST_P(SecretServiceFaultTest, TheHostWorksFromMemoryAndStoresTheSignInOnceTheServiceIsBack) {
    const auto& fault = GetParam();
    ASSERT_TRUE(testing::keyringRunning() && !testing::keyringLocked());
    control(console, "/test/tokens", {{"access_ttl", 30}});  // each connect refreshes and saves the tokens
    storeSignIn();
    startHost();
    ASSERT_TRUE(waitUntilRegistered(60s));
    const std::string deviceId = *env->identity.deviceId();
    rememberStoredTokens();
    TokenStore store(keychain, TokenStore::defaultService(), TokenStore::defaultAccount, AppLogger::shared());
    const auto before = run([&] { return store.load(); });
    ASSERT_TRUE(before);

    ASSERT_TRUE(fault.fail(restartedKeyring));
    const auto failedAt = std::chrono::steady_clock::now();
    expectReconnect("user requested", [this] { actions->reconnect(QStringLiteral("user requested")); });
    std::cerr << fault.name << ": registered again " << millisecondsSince(failedAt) << " ms after the fault\n";
    EXPECT_EQ(loggedTimes(fault.savedTokensLine), 1);
    EXPECT_EQ(env->authState.phase(), AuthState::Phase::loggedIn);
    const std::string oldCode = *env->identity.accessCode();
    run([this] { return env->identityCoordinator.rotateAccessCode(); });
    ASSERT_TRUE(env->identity.accessCode());
    EXPECT_NE(*env->identity.accessCode(), oldCode);
    EXPECT_EQ(loggedTimes("Access Code not stored in the keychain"), 1);
    auto device = deviceOnServer(deviceId);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->at("accessCode"), env->identity.accessCode()->c_str());
    const auto room = linkController(deviceId, "controller-1");
    EXPECT_TRUE(pumpUntil([&] { return !room.empty() && env->room.currentRoomId() == room; }));
    checkAndClearLog();

    ASSERT_TRUE(fault.recover(restartedKeyring));
    expectReconnect("user requested", [this] { actions->reconnect(QStringLiteral("user requested")); });
    EXPECT_EQ(loggedTimes(fault.savedTokensLine), 0);
    const auto after = run([&] { return store.load(); });
    ASSERT_TRUE(after);
    secrets.insert({after->accessToken, after->refreshToken});
    EXPECT_NE(after->refreshToken, before->refreshToken);
    EXPECT_EQ(after->deviceId, before->deviceId);
    EXPECT_EQ(env->authState.phase(), AuthState::Phase::loggedIn);
    EXPECT_EQ(env->identity.deviceId(), deviceId);
    checkAndClearLog();
}

// A read from a locked keyring says "no such item" only when the keyring is
// open: with the unlock prompt closed unanswered the stored item is not
// missing, and neither can a missing one be told from it.
TEST_F(KeyringFaultTest, OnlyAnOpenKeyringSaysThatAnItemIsMissing) {
    struct Case {
        const char* account;
        bool locked;
        keychain::KeychainStatus status;
    };
    ASSERT_EQ(run([&] { return keychain.write("korvalinth.test.lock", "stored", "value"); }),
              keychain::KeychainStatus::success);
    for (const auto& c : {Case{"stored", true, keychain::KeychainStatus::failed},
                          Case{"missing", true, keychain::KeychainStatus::failed},
                          Case{"missing", false, keychain::KeychainStatus::itemNotFound},
                          Case{"stored", false, keychain::KeychainStatus::success}}) {
        SCOPED_TRACE(std::string(c.account) + (c.locked ? ", locked" : ", open"));
        if (c.locked) {
            ASSERT_TRUE(testing::lockKeyring());
        }
        auto read = testing::spawnNow(rt.main(), [&]() -> awaitable<keychain::KeychainStatus> {
            co_return (co_await keychain.read("korvalinth.test.lock", c.account)).status;
        });
        // The prompt, when one comes, is closed unanswered.
        ASSERT_TRUE(pumpUntil([&] { return read->done || (c.locked && testing::dismissUnlockPrompt()); }, 20s));
        ASSERT_TRUE(pumpUntil([&] { return read->done; }, 20s));
        EXPECT_EQ(read->value, c.status);
        if (c.locked) {
            ASSERT_TRUE(testing::unlockKeyring());
        }
    }
    run([&] { return keychain.remove("korvalinth.test.lock", "stored"); });
}

// A host with a Device ID and the Access Code the user handed out, whose
// keyring is locked at start (after the sign-in has been read, before the code
// is) with the unlock prompt unanswered: it registers with a code of this run
// only and never writes it over the stored one; once the keyring is unlocked,
// the handed-out code is back in force on the server and on the screen.
TEST_F(KeyringFaultTest, AnAccessCodeUnreadableAtStartIsKeptAndBackInForceOnceTheKeyringOpens) {
    const std::string installId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string handedOut = "K7M2QX";
    secrets.insert(handedOut);
    const auto granted = control(signalling, "/api/retrieveDeviceId",
                                 {{"uuid", installId}, {"access_code", handedOut}, {"mac_address", ""}});
    ASSERT_TRUE(granted.contains("deviceId"));
    const std::string deviceId(granted.at("deviceId").as_string());
    {
        JsonFileDefaults defaults(JsonFileDefaults::standardLocation());
        defaults.set("installId", DefaultsValue{installId});
        defaults.set("deviceId", DefaultsValue{deviceId});
    }
    ASSERT_EQ(run([&] { return keychain.write(AccessCodeStore::service(), AccessCodeStore::account, handedOut); }),
              keychain::KeychainStatus::success);
    storeSignIn();

    startHost();
    ASSERT_TRUE(pumpUntil([&] { return env->authState.phase() == AuthState::Phase::loggedIn; }, 30s));
    ASSERT_TRUE(testing::lockKeyring());
    ASSERT_TRUE(waitUntilRegistered(90s));
    EXPECT_EQ(loggedTimes("Access Code unreadable in the keychain: a code for this run only is in force until it "
                          "can be read"),
              1);
    const auto runOnly = env->identity.accessCode();
    ASSERT_TRUE(runOnly);
    secrets.insert(*runOnly);
    EXPECT_NE(*runOnly, handedOut);
    EXPECT_EQ(env->identity.deviceId(), deviceId);
    auto device = deviceOnServer(deviceId);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->at("accessCode"), runOnly->c_str());

    ASSERT_TRUE(testing::unlockKeyring());
    testing::dismissUnlockPrompt();
    const auto unlockedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpUntil(
        [&] { return env->identity.accessCode() == handedOut && loggedTimes("stored Access Code back in force") == 1; },
        60s));
    std::cerr << "handed-out code back in force " << millisecondsSince(unlockedAt) << " ms after the unlock\n";
    device = deviceOnServer(deviceId);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->at("accessCode"), handedOut.c_str());
    EXPECT_EQ(storedAccessCode(), handedOut);
    checkAndClearLog();
}

INSTANTIATE_TEST_SUITE_P(SecretService, SecretServiceFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

class LockedAtStartTest : public SignallingEndToEndTest {
protected:
    void TearDown() override {
        if (testing::keyringLocked()) {
            EXPECT_TRUE(testing::unlockKeyring());
            testing::dismissUnlockPrompt();
        }
        SignallingEndToEndTest::TearDown();
    }
};

// The keyring is locked when the host starts, so it cannot read its sign-in
// and shows itself signed out; once the keyring is open, the next connect
// finds the sign-in and the screen shows it with its user.
TEST_F(LockedAtStartTest, ASignInReadOnceTheKeyringOpensIsShownWithItsUser) {
    const AuthUser user{"ann@example.test", "Ann", std::nullopt};
    storeSignIn(user);
    ASSERT_TRUE(testing::lockKeyring());
    startHost();
    ASSERT_TRUE(pumpUntil([] { return loggedTimes("not signed in; host session requires login, skip connect") > 0; }, 90s));
    EXPECT_EQ(env->authState.phase(), AuthState::Phase::loggedOut);
    EXPECT_FALSE(env->socket.isConnected());

    ASSERT_TRUE(testing::unlockKeyring() && testing::dismissUnlockPrompt());
    expectReconnect("user requested", [this] { actions->reconnect(QStringLiteral("user requested")); });
    EXPECT_EQ(env->authState.phase(), AuthState::Phase::loggedIn);
    EXPECT_EQ(env->authState.user(), user);
    EXPECT_TRUE(env->authState.deviceId());
    rememberStoredTokens();
    checkAndClearLog();
}

}  // namespace
}  // namespace korvalinth
