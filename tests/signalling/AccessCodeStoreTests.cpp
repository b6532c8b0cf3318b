#include "signalling/AccessCodeStore.h"

#include "platform/defaults/MemoryDefaults.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

using namespace korvalinth;
using korvalinth::testing::runOnMain;
using keychain::KeychainStatus;
using Outcome = AccessCodeStore::Loaded::Outcome;

namespace {

class AccessCodeStoreTest : public ::testing::Test {
protected:
    std::optional<std::string> load() {
        const auto loaded = read();
        if (loaded.outcome != Outcome::found) return std::nullopt;
        return loaded.code;
    }
    AccessCodeStore::Loaded read() {
        return runOnMain(rt, [this]() -> awaitable<AccessCodeStore::Loaded> { co_return co_await store.load(); });
    }
    std::optional<std::string> item() const { return keychain.item(AccessCodeStore::service(), "accessCode"); }

    runtime::Runtime rt{2};
    keychain::MemoryKeychain keychain;
    MemoryDefaults defaults;
    Date now{std::chrono::hours(500000)};
    AccessCodeStore store{keychain, defaults, AppLogger::shared(), [this] { return now; }};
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
    EXPECT_EQ(keychain.writes(), 1);
    EXPECT_EQ(store.changedAt(), std::nullopt) << "moving a code is no change of it";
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

TEST_F(AccessCodeStoreTest, SavingACodeRecordsWhenItChangedEvenWhenTheKeychainRefusesIt) {
    EXPECT_EQ(store.changedAt(), std::nullopt);
    const auto save = [this](std::string code) {
        return korvalinth::testing::runOnMain(rt, [&]() -> awaitable<bool> { co_return co_await store.save(code); });
    };
    EXPECT_TRUE(save("K7M2QX"));
    EXPECT_EQ(store.changedAt(), now);
    now += std::chrono::minutes(20);
    keychain.failWith(KeychainStatus::unavailable);
    EXPECT_FALSE(save("P4N8WZ"));
    EXPECT_EQ(store.changedAt(), now) << "the code is in force for this session";
    defaults.set(AccessCodeStore::changedAtKey, {std::string("not a time")});
    EXPECT_EQ(store.changedAt(), std::nullopt);
}

// Only a keychain that answers "no such item" says there is no code; one that
// does not answer says nothing of it. An old default is the code either way.
TEST_F(AccessCodeStoreTest, AKeychainThatDoesNotAnswerReadsAsUnreadableNotAsNoCode) {
    struct Case {
        KeychainStatus keychain;
        bool itemStored;
        bool oldDefault;
        AccessCodeStore::Loaded loaded;
    };
    const std::vector<Case> cases = {
        {KeychainStatus::success, true, false, {Outcome::found, "K7M2QX"}},
        {KeychainStatus::success, false, false, {Outcome::absent, ""}},
        {KeychainStatus::failed, true, false, {Outcome::unreadable, ""}},
        {KeychainStatus::unavailable, true, false, {Outcome::unreadable, ""}},
        {KeychainStatus::failed, false, false, {Outcome::unreadable, ""}},
        {KeychainStatus::failed, false, true, {Outcome::found, "OLD123"}},
        {KeychainStatus::success, false, true, {Outcome::found, "OLD123"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.keychain)) + (c.itemStored ? " item" : "") +
                     (c.oldDefault ? " default" : ""));
        keychain.failWith(KeychainStatus::success);
        runOnMain(rt, [this]() -> awaitable<void> {
            co_await keychain.remove(AccessCodeStore::service(), "accessCode");
        });
        defaults.remove("accessCode");
        if (c.itemStored) keychain.setItem(AccessCodeStore::service(), "accessCode", "K7M2QX");
        if (c.oldDefault) defaults.set("accessCode", {std::string("OLD123")});
        keychain.failWith(c.keychain);
        EXPECT_EQ(read(), c.loaded);
        keychain.failWith(KeychainStatus::success);
        if (c.itemStored) EXPECT_EQ(item(), "K7M2QX");
    }
}
