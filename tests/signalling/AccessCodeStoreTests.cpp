/*
 * Checks where an access code is looked for: the keychain item first, then a leftover plain
 * default, which is moved into the keychain once the keychain takes it. Each test fills the
 * in-memory stores, calls load() through the runtime, and then reads both stores to see what was
 * kept, moved or removed.
 */
#include "signalling/AccessCodeStore.h"

#include "platform/defaults/MemoryDefaults.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

using namespace korvalinth;
using korvalinth::testing::runOnMain;
using keychain::KeychainStatus;

namespace {

class AccessCodeStoreTest : public ::testing::Test {
protected:
    std::optional<std::string> load() {
        return runOnMain(rt, [this]() -> awaitable<std::optional<std::string>> { co_return co_await store.load(); });
    }
    std::optional<std::string> item() const { return keychain.item(AccessCodeStore::service(), "accessCode"); }

    runtime::Runtime rt{2};
    keychain::MemoryKeychain keychain;
    MemoryDefaults defaults;
    // Declared after the keychain and the defaults because it is built from them.
    AccessCodeStore store{keychain, defaults, AppLogger::shared()};
};

}  // namespace

TEST_F(AccessCodeStoreTest, TheKeychainItemWinsOverAnOldDefault) {
    keychain.setItem(AccessCodeStore::service(), "accessCode", "K7M2QX");
    defaults.set("accessCode", {std::string("OLD123")});
    EXPECT_EQ(load(), "K7M2QX");
    EXPECT_EQ(defaults.string("accessCode"), "OLD123");
}

TEST_F(AccessCodeStoreTest, AnOldDefaultIsMovedIntoTheKeychainOnce) {
    defaults.set("accessCode", {std::string("AB12")});  // used unchanged, whatever its length
    EXPECT_EQ(load(), "AB12");
    EXPECT_EQ(item(), "AB12");
    EXPECT_EQ(defaults.string("accessCode"), std::nullopt);
    EXPECT_EQ(load(), "AB12");
    // The second load() finds the keychain item, so one write covers both calls.
    EXPECT_EQ(keychain.writes(), 1);
}

TEST_F(AccessCodeStoreTest, AnOldDefaultStaysWhileTheKeychainRefusesIt) {
    defaults.set("accessCode", {std::string("OLD123")});
    keychain.failWith(KeychainStatus::unavailable);
    EXPECT_EQ(load(), "OLD123");
    EXPECT_EQ(defaults.string("accessCode"), "OLD123");
    // With the refusal over, the same load() completes the move, and the default goes only now
    // that the code is in the keychain.
    keychain.failWith(KeychainStatus::success);
    EXPECT_EQ(load(), "OLD123");
    EXPECT_EQ(item(), "OLD123");
    EXPECT_EQ(defaults.string("accessCode"), std::nullopt);
}

TEST_F(AccessCodeStoreTest, NothingStoredGivesNone) { EXPECT_EQ(load(), std::nullopt); }
