/*
 * Checks that settings written through one JsonFileDefaults come back from another opened on the
 * same path, so the file alone carries them. The file tests share a fixture that gives each test
 * its own folder, and some plant a file by hand before the store opens it. The rest check where
 * the file is placed for given environment variables, and how an in-memory store converts between
 * kinds when read.
 */
#include "platform/defaults/JsonFileDefaults.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace korvalinth;
namespace fs = std::filesystem;

namespace {

class DefaultsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test processes running side by side out of each
        // other's folders.
        dir = fs::temp_directory_path() / ("defaults-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run may have left. The folder is not created here, so a test that
        // writes the file by hand must create it first, while the store's own set has to do so
        // itself.
        fs::remove_all(dir);
        file = dir / "korvalinth" / "defaults.json";
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    fs::path file;
};

const Date kDate = Date(std::chrono::milliseconds(1734800000123));

}  // namespace

TEST_F(DefaultsFileTest, EveryKindSurvivesARestart) {
    // The 100.0 in the list is a double without a fraction, the case where a plain JSON number
    // could be taken for an integer.
    const std::vector<std::pair<std::string, DefaultsValue>> cases = {
        {"bool", DefaultsValue{true}},
        {"int", DefaultsValue{std::int64_t{-15}}},
        {"double", DefaultsValue{2.5}},
        {"text", DefaultsValue{std::string("ünïcode \"quoted\"")}},
        {"date", DefaultsValue{kDate}},
        {"list", DefaultsValue{DefaultsValue::List{DefaultsValue{100.0}, DefaultsValue{std::string("a")}}}},
        // A text under a key that usually holds a yes/no value stays a text.
        {"settings.proxyEnabled", DefaultsValue{std::string("true")}},
    };
    {
        // The scope ends this store before the next one opens the file, as at a restart.
        JsonFileDefaults store(file);
        for (const auto& [key, value] : cases) store.set(key, value);
        store.set("removed", DefaultsValue{false});
        store.remove("removed");
    }
    JsonFileDefaults reloaded(file);
    for (const auto& [key, value] : cases) {
        auto stored = reloaded.object(key);
        ASSERT_TRUE(stored) << key;
        if (key == "date") {
            // Dates are compared with a tolerance, because a fraction such as .123 seconds has no
            // exact binary form.
            auto delta = *stored->as<Date>() - kDate;
            EXPECT_LT(std::chrono::abs(delta), std::chrono::microseconds(1)) << key;
        } else {
            EXPECT_EQ(*stored, value) << key;
        }
    }
    EXPECT_FALSE(reloaded.object("removed"));
    // boolValue does not take the text for a yes, unlike boolReading, which reads the text "YES"
    // as true in the last test.
    EXPECT_FALSE(reloaded.boolValue("settings.proxyEnabled"));
    EXPECT_EQ(reloaded.string("settings.proxyEnabled"), "true");
}

TEST_F(DefaultsFileTest, FileIsPrivateAndReplacedWhole) {
    JsonFileDefaults store(file);
    store.set("deviceId", DefaultsValue{std::string("123456789")});
    struct stat info {};
    // The store is still alive here, so set itself must have put the file on disk.
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(DefaultsFileTest, UnreadableFileIsSetAsideAndTheStoreStartsEmpty) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // store reads them.
    std::ofstream(file) << "{ not json";
    JsonFileDefaults store(file);
    EXPECT_FALSE(store.object("anything"));
    // The += appends to the file name without a separator, giving defaults.json.corrupt in the
    // same folder.
    EXPECT_TRUE(fs::exists(fs::path(file) += ".corrupt"));
}

TEST_F(DefaultsFileTest, NumbersADateCannotHoldAreNoDates) {
    fs::create_directories(file.parent_path());
    // A signed 64-bit count of nanoseconds reaches about 9.22e9 seconds either side of its epoch:
    // 8000000000.5 fits, 18000002100.5 does not.
    std::ofstream(file) << R"({"near":{"date":-8000000000.5},"far":{"date":18000002100.5},)"
                        << R"("before":{"date":-1e300},"list":{"list":[{"int":1},{"date":1e19}]}})";
    JsonFileDefaults store(file);
    EXPECT_TRUE(store.object("near"));
    EXPECT_FALSE(store.object("far"));
    EXPECT_FALSE(store.object("before"));
    // One date out of range voids the whole list, although its integer is fine.
    EXPECT_FALSE(store.object("list"));
}

TEST(DefaultsLocation, ConfigFolderThenHomeThenThePasswordDatabaseNeverTmp) {
    const fs::path userHome = korvalinth::testing::passwordDatabaseHome();
    const fs::path fromDatabase = userHome.empty() ? fs::path() : userHome / ".config/korvalinth/defaults.json";
    // Each row holds a label, XDG_CONFIG_HOME, HOME and the expected path; nullopt leaves the
    // variable unset. Relative or empty values are passed over, so "cfg" with an empty HOME ends
    // at the password database.
    korvalinth::testing::expectLocations("XDG_CONFIG_HOME", JsonFileDefaults::standardLocation, {
        {"config folder", "/srv/cfg", "/home/ann", "/srv/cfg/korvalinth/defaults.json"},
        {"home", std::nullopt, "/home/ann", "/home/ann/.config/korvalinth/defaults.json"},
        {"HOME unset", std::nullopt, std::nullopt, fromDatabase},
        {"HOME empty, config folder relative", "cfg", "", fromDatabase},
        {"HOME relative", std::nullopt, "ann", fromDatabase},
    });
}

TEST_F(DefaultsFileTest, ConcurrentWritersLoseNothing) {
    {
        JsonFileDefaults store(file);
        std::vector<std::thread> writers;
        for (int t = 0; t < 8; ++t) {
            // t is captured by value because the loop goes on changing it. Each thread has its own
            // keys, as i stays below 100: thread 3 writes k300 to k324.
            writers.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) store.set("k" + std::to_string(t * 100 + i), DefaultsValue{std::int64_t{i}});
            });
        }
        for (auto& w : writers) w.join();
    }
    // Read back from the file, so a write that overwrote another thread's key would show as one of
    // the 200 missing.
    JsonFileDefaults reloaded(file);
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 25; ++i) EXPECT_EQ(reloaded.integer("k" + std::to_string(t * 100 + i)), i);
}

TEST(DefaultsReadings, BoolReadingFollowsTheStoredKind) {
    MemoryDefaults store({
        {"yes", DefaultsValue{true}},
        {"one", DefaultsValue{std::int64_t{1}}},
        {"zero", DefaultsValue{0.0}},
        {"textYes", DefaultsValue{std::string("YES")}},
        {"textOther", DefaultsValue{std::string("maybe")}},
        {"list", DefaultsValue{DefaultsValue::List{}}},
    });
    const std::vector<std::pair<std::string, bool>> cases = {
        {"yes", true}, {"one", true}, {"zero", false}, {"textYes", true},
        {"textOther", false}, {"list", false}, {"absent", false},
    };
    // Unknown text, a list and an absent key all read as false rather than failing.
    for (const auto& [key, expected] : cases) EXPECT_EQ(store.boolReading(key), expected) << key;
    EXPECT_EQ(store.integer("one"), 1);
    EXPECT_FALSE(store.integer("zero"));  // a double is not an integer
    // The conversion goes one way: an integer reads as a number, but 0.0 above does not read as an
    // integer.
    EXPECT_EQ(store.number("one"), 1.0);
}
