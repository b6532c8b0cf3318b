/*
 * Tests how SettingsState loads its properties from a defaults store and writes them back. Values
 * are put into a JSON file or a counting store under "settings." plus the property name, and a
 * SettingsState built on it is then read through its properties or getters. Loading must leave the
 * store as it was, except when an older feed address is migrated. Setters write at once but notify
 * only on a change, and a second store opened on the same file shows what would survive a restart.
 */
#include "core/settings/SettingsState.h"
#include "platform/defaults/JsonFileDefaults.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace korvalinth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty string for a missing file. Binary mode keeps the bytes as they are, so that
// comparing before and after is exact.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// These helpers fix the kind of the stored value, which the loading rules depend on: integer(1)
// and flag(true) are different values.
DefaultsValue text(const char* value) { return DefaultsValue{std::string(value)}; }
DefaultsValue integer(std::int64_t value) { return DefaultsValue{value}; }
DefaultsValue flag(bool value) { return DefaultsValue{value}; }

class SettingsStateTest : public ::testing::Test {
protected:
    fs::path file() const { return fs::path(dir_.path().toStdString()) / "defaults.json"; }

    void storeInFile(const std::string& key, const DefaultsValue& value) const {
        // The store is a temporary, so the value must be in the file by the end of this statement;
        // the tests open the file anew right after it.
        JsonFileDefaults(file()).set(key, value);
    }

    // Made for each test and deleted with everything in it when the fixture ends.
    QTemporaryDir dir_;
};

// Puts each key through a missing value, a good one and values of the wrong kind. A wrong kind
// must give the default and no error.
TEST_F(SettingsStateTest, EveryKeyLoadsByItsRuleFromTheFile) {
    struct Case {
        const char* property;
        std::optional<DefaultsValue> stored;  // in "settings.<property>"
        QVariant expected;
    };
    // Booleans follow two rules. proxyEnabled and launchAtLogin take the plain reading, where
    // "yes" or 1 counts as true. The others, which default to true, accept only a real boolean, so
    // a stored 0 or "false" leaves them on. passwordRotationMinutes accepts only an integer that
    // fits an int: "30", 30.0 and 2^40 all give 15.
    const std::vector<Case> cases = {
        {"customSignalServer", std::nullopt, ""},
        {"customSignalServer", text("wss://signal.example"), "wss://signal.example"},
        {"customSignalServer", integer(3), ""},
        {"customConsoleServer", std::nullopt, ""},
        {"customConsoleServer", text("https://console.example"), "https://console.example"},
        {"customConsoleServer", flag(true), ""},
        {"proxyEnabled", std::nullopt, false},
        {"proxyEnabled", flag(true), true},
        {"proxyEnabled", text("yes"), true},  // the plain boolean reading
        {"proxyEnabled", text("maybe"), false},
        {"proxyServer", std::nullopt, ""},
        {"proxyServer", text("http://proxy:3128"), "http://proxy:3128"},
        {"proxyServer", DefaultsValue{2.5}, ""},
        {"allowRemoteControlByDefault", std::nullopt, true},
        {"allowRemoteControlByDefault", flag(false), false},
        {"allowRemoteControlByDefault", text("false"), true},
        {"allowRemoteControlByDefault", integer(0), true},
        {"allowFileTransferByDefault", std::nullopt, true},
        {"allowFileTransferByDefault", flag(false), false},
        {"allowFileTransferByDefault", text("no"), true},
        {"passwordRotationMinutes", std::nullopt, 15},
        {"passwordRotationMinutes", integer(30), 30},
        {"passwordRotationMinutes", text("30"), 15},
        {"passwordRotationMinutes", DefaultsValue{30.0}, 15},
        {"passwordRotationMinutes", integer(std::int64_t{1} << 40), 15},
        {"launchAtLogin", std::nullopt, false},
        {"launchAtLogin", flag(true), true},
        {"launchAtLogin", integer(1), true},
        {"launchAtLogin", text("off"), false},
        {"showFloatingWindow", std::nullopt, true},
        {"showFloatingWindow", flag(false), false},
        {"showFloatingWindow", integer(0), true},
        {"appLanguage", std::nullopt, "en"},
        {"appLanguage", text("de"), "de"},
        {"appLanguage", flag(false), "en"},
        {"appcastURL", std::nullopt, SettingsState::stableFeedURL},
        {"appcastURL", text("https://feed.example/appcast.xml"), "https://feed.example/appcast.xml"},
        {"appcastURL", integer(1), SettingsState::stableFeedURL},
        {"autoCheckUpdates", std::nullopt, true},
        {"autoCheckUpdates", flag(false), false},
        {"autoCheckUpdates", text("false"), true},
        {"autoDownloadUpdates", std::nullopt, true},
        {"autoDownloadUpdates", flag(false), false},
        {"autoDownloadUpdates", DefaultsValue{Date{} + 5s}, true},
    };
    for (const auto& c : cases) {
        const std::string key = std::string("settings.") + c.property;
        SCOPED_TRACE(key + (c.stored ? " stored" : " absent"));
        // Clears what the case before left, so a case without a stored value starts with no file
        // at all.
        fs::remove(file());
        if (c.stored) storeInFile(key, *c.stored);
        const std::string before = contents(file());

        // Opened after the value was written, so the value has gone through the file format and
        // keeps its kind only if that format does.
        JsonFileDefaults store(file());
        SettingsState settings(store);
        EXPECT_EQ(settings.property(c.property), c.expected);
        EXPECT_EQ(contents(file()), before) << "loading wrote to the store";
        // Loading with nothing stored must not create the file either.
        EXPECT_EQ(fs::exists(file()), c.stored.has_value());
    }
}

TEST_F(SettingsStateTest, AnEmptyStoreLoadsTheDefaults) {
    JsonFileDefaults store(file());
    SettingsState s(store);
    // Uses the typed getters, where the test above goes through the property names, so both ways
    // to read are held to the same defaults.
    EXPECT_EQ(s.customSignalServer(), "");
    EXPECT_EQ(s.customConsoleServer(), "");
    EXPECT_FALSE(s.proxyEnabled());
    EXPECT_EQ(s.proxyServer(), "");
    EXPECT_TRUE(s.allowRemoteControlByDefault());
    EXPECT_TRUE(s.allowFileTransferByDefault());
    EXPECT_EQ(s.passwordRotationMinutes(), 15);
    EXPECT_FALSE(s.launchAtLogin());
    EXPECT_TRUE(s.showFloatingWindow());
    EXPECT_EQ(s.appLanguage(), "en");
    EXPECT_EQ(s.appcastURL(), SettingsState::stableFeedURL);
    EXPECT_TRUE(s.autoCheckUpdates());
    EXPECT_TRUE(s.autoDownloadUpdates());
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStateTest, TheOlderFeedIsMigratedAndWrittenBack) {
    storeInFile("settings.appcastURL", text(SettingsState::olderFeedURL));
    {
        // The inner scope ends both objects before the file is opened again. The check after it
        // can then pass only if the new address was written, not just held in memory.
        JsonFileDefaults store(file());
        SettingsState settings(store);
        EXPECT_EQ(settings.appcastURL(), SettingsState::stableFeedURL);
    }
    EXPECT_EQ(JsonFileDefaults(file()).string("settings.appcastURL"), SettingsState::stableFeedURL);
}

TEST_F(SettingsStateTest, EverySetterWritesItsKeyInItsKindAndSurvivesARestart) {
    struct Case {
        const char* property;
        QVariant value;
        DefaultsValue stored;
    };
    // Each value differs from the property's default. A setter that failed to write would
    // therefore show after the reload.
    const std::vector<Case> cases = {
        {"customSignalServer", "https://signal.example", text("https://signal.example")},
        {"customConsoleServer", "https://console.example", text("https://console.example")},
        {"proxyEnabled", true, flag(true)},
        {"proxyServer", "http://proxy:3128", text("http://proxy:3128")},
        {"allowRemoteControlByDefault", false, flag(false)},
        {"allowFileTransferByDefault", false, flag(false)},
        {"passwordRotationMinutes", 60, integer(60)},
        {"launchAtLogin", true, flag(true)},
        {"showFloatingWindow", false, flag(false)},
        {"autoCheckUpdates", false, flag(false)},
        {"autoDownloadUpdates", false, flag(false)},
    };
    {
        JsonFileDefaults store(file());
        SettingsState settings(store);
        // setProperty returns false for a name that is not a declared property, so a misspelt name
        // stops the test here.
        for (const auto& c : cases) ASSERT_TRUE(settings.setProperty(c.property, c.value)) << c.property;
    }
    JsonFileDefaults reopened(file());
    SettingsState reloaded(reopened);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        // Compares the kind as well as the value: 60 must be stored as an integer, since the
        // loading rule would turn a text "60" back into 15.
        EXPECT_EQ(reopened.object(std::string("settings.") + c.property), c.stored);
        EXPECT_EQ(reloaded.property(c.property), c.value);
    }
}

// Counts the writes that reach the store.
class CountingDefaults final : public MemoryDefaults {
public:
    // Counts before passing the value on, so a write of an equal value counts too and later reads
    // still see what was stored.
    void set(const std::string& key, DefaultsValue value) override {
        ++writes[key];
        MemoryDefaults::set(key, std::move(value));
    }
    std::map<std::string, int> writes;
};

TEST_F(SettingsStateTest, ASetterAlwaysWritesButNotifiesOnlyItsOwnChange) {
    CountingDefaults store;
    SettingsState settings(store);
    QSignalSpy floating(&settings, &SettingsState::showFloatingWindowChanged);
    QSignalSpy console(&settings, &SettingsState::customConsoleServerChanged);
    QSignalSpy checks(&settings, &SettingsState::autoCheckUpdatesChanged);

    // True is already the value in use, so nothing is notified, but the write still happens: the
    // choice is now in the store and no longer rests on the default.
    settings.setShowFloatingWindow(true);
    EXPECT_EQ(store.writes["settings.showFloatingWindow"], 1);
    EXPECT_EQ(floating.count(), 0);

    settings.setShowFloatingWindow(false);
    EXPECT_EQ(store.writes["settings.showFloatingWindow"], 2);
    EXPECT_EQ(floating.count(), 1);
    // The change must not set off the signals of other properties.
    EXPECT_EQ(console.count() + checks.count(), 0);

    // The first call changes the value and the second repeats it: two writes, one signal.
    settings.storeCustomConsoleServer("https://console.example");
    settings.storeCustomConsoleServer("https://console.example");
    EXPECT_EQ(store.writes["settings.customConsoleServer"], 2);
    EXPECT_EQ(console.count(), 1);
    EXPECT_EQ(store.string("settings.customConsoleServer"), "https://console.example");
}

}  // namespace
}  // namespace korvalinth
