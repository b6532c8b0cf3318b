/*
 * Follows log entries from append to the two places they go: a bounded list in memory and a file
 * for each day. The fixture gives LogStore its own folder and a clock the test sets, so lines and
 * file names can be compared exactly. File writes may lag behind append, so the tests call
 * waitForFileWrites before they read a file. The last test enters through AppLogger on another
 * thread and lets the main loop deliver the entries to the shared store.
 */
#include "core/logging/AppLogger.h"
#include "core/logging/LogStore.h"
#include "support/RunOnMain.h"
#include "support/ScopedEnvironment.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace korvalinth;
namespace fs = std::filesystem;
using Level = LogStore::Level;
using Category = AppLogger::Category;

namespace {

// A missing file reads as an empty string, so a failed write shows up as a text mismatch.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets a new store in a folder of its own, and the clock stands still until the test
// moves it.
class LogStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test runs side by side out of each other's folders.
        dir = fs::temp_directory_path() / ("logs-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        now = QDateTime(QDate(2026, 3, 14), QTime(9, 26, 53, 589));
        // The lambda reads the member at each call, so assigning to now changes the time of the
        // next entry.
        store = std::make_unique<LogStore>(dir / "korvalinthNative", [this] { return now; });
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dayFile(const char* day) const { return dir / "korvalinthNative" / (std::string("app-") + day + ".log"); }

    fs::path dir;
    QDateTime now;
    std::unique_ptr<LogStore> store;
};

}  // namespace

TEST_F(LogStoreTest, LinesFollowTheFileFormat) {
    store->append(Level::debug, Category::general, "AppEnvironment.start");
    // A step of one millisecond shows that the time is taken anew for each entry and written with
    // all three decimals.
    now = now.addMSecs(1);
    store->append(Level::info, Category::signal, "SignalSession.reconnect: network restored");
    // The line break is written as it is, so one entry can span two lines of the file while it
    // stays one entry in memory.
    store->append(Level::warning, Category::rtc, "two\nlines");
    store->append(Level::error, Category::system, "update failed");
    store->waitForFileWrites();

    EXPECT_EQ(store->currentLogFileURL(), dayFile("2026-03-14"));
    EXPECT_EQ(readFile(dayFile("2026-03-14")),
              "2026-03-14 09:26:53.589 [DEBUG] [general] AppEnvironment.start\n"
              "2026-03-14 09:26:53.590 [INFO] [signal] SignalSession.reconnect: network restored\n"
              "2026-03-14 09:26:53.590 [WARNING] [rtc] two\nlines\n"
              "2026-03-14 09:26:53.590 [ERROR] [system] update failed\n");
    ASSERT_EQ(store->entries().size(), 4u);
    EXPECT_EQ(store->entries()[2].level, Level::warning);
    EXPECT_EQ(store->entries()[2].message, "two\nlines");
    EXPECT_NE(store->entries()[0].id, store->entries()[1].id);
}

TEST_F(LogStoreTest, TheCapDropsTheOldestFromMemoryButNotFromTheFile) {
    // One more than the list holds: entry 0 drops out of memory and entries 1 to 2000 stay, while
    // the file keeps all 2001 lines.
    for (int i = 0; i < 2001; ++i) store->append(Level::info, Category::general, "entry " + std::to_string(i));
    store->waitForFileWrites();
    ASSERT_EQ(store->entries().size(), LogStore::maxEntries);
    EXPECT_EQ(store->entries().front().message, "entry 1");
    EXPECT_EQ(store->entries().back().message, "entry 2000");

    auto text = readFile(dayFile("2026-03-14"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2001);
    EXPECT_NE(text.find("[general] entry 0\n"), std::string::npos);
}

TEST_F(LogStoreTest, ClearEmptiesMemoryOnlyAndNotifiesEvenWhenEmpty) {
    QSignalSpy changes(store.get(), &LogStore::entriesChanged);
    // Clearing an empty list still sends the signal, unlike setEntries with an equal list below.
    store->clear();
    EXPECT_EQ(changes.count(), 1);
    store->append(Level::info, Category::general, "before");
    store->clear();
    store->append(Level::info, Category::general, "after");
    store->waitForFileWrites();
    EXPECT_EQ(store->entries().size(), 1u);
    auto text = readFile(dayFile("2026-03-14"));
    EXPECT_NE(text.find("before\n"), std::string::npos);
    EXPECT_NE(text.find("after\n"), std::string::npos);

    auto same = store->entries();
    // Resets the spy, which has also recorded signals from the calls above.
    changes.clear();
    store->setEntries(same);  // an equal list is stored silently
    EXPECT_EQ(changes.count(), 0);
    store->setEntries({});
    EXPECT_EQ(changes.count(), 1);
}

TEST_F(LogStoreTest, EntriesAfterMidnightGoToTheNewDaysFile) {
    // The two entries are 2 ms apart but on different dates, so the file must be chosen for each
    // entry and not once for the store.
    now = QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999));
    store->append(Level::info, Category::general, "old year");
    now = QDateTime(QDate(2027, 1, 1), QTime(0, 0, 0, 1));
    store->append(Level::info, Category::general, "new year");
    store->waitForFileWrites();
    EXPECT_EQ(readFile(dayFile("2026-12-31")), "2026-12-31 23:59:59.999 [INFO] [general] old year\n");
    EXPECT_EQ(readFile(dayFile("2027-01-01")), "2027-01-01 00:00:00.001 [INFO] [general] new year\n");
}

TEST_F(LogStoreTest, WritesDoNotRecreateARemovedFolder) {
    // The store made this folder when it was constructed. Once it is gone, the line is lost to the
    // file, but append does not fail and the entry stays in memory.
    fs::remove_all(dir / "korvalinthNative");
    store->append(Level::error, Category::general, "lost");
    store->waitForFileWrites();
    EXPECT_FALSE(fs::exists(dir / "korvalinthNative"));
    EXPECT_EQ(store->entries().size(), 1u);
}

TEST_F(LogStoreTest, ALinkPlantedAtTheDaysFileIsNotFollowed) {
    fs::create_directories(dir / "korvalinthNative");
    const auto victim = dir / "victim";
    std::ofstream(victim) << "keep me";
    // The link has the very name the store will write to. Following it would append the log line
    // to the victim file.
    fs::create_symlink(victim, dayFile("2026-03-14"));
    store->append(Level::info, Category::general, "planted");
    store->waitForFileWrites();
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_EQ(store->entries().back().message, "planted");
}

TEST(LogStoreLocation, StateFolderThenHomeThenThePasswordDatabaseNeverTmp) {
    const fs::path userHome = korvalinth::testing::passwordDatabaseHome();
    const fs::path fromDatabase = userHome.empty() ? fs::path() : userHome / ".local/state/korvalinthNative";
    // Each row gives a label, XDG_STATE_HOME, HOME and the expected folder. A relative state
    // folder is ignored and an empty HOME counts as unset. If the password database has no home
    // either, the expected path is empty; there is no other fallback.
    korvalinth::testing::expectLocations("XDG_STATE_HOME", LogStore::standardLogDirectory, {
        {"state folder", "/srv/state", "/home/ann", "/srv/state/korvalinthNative"},
        {"home", std::nullopt, "/home/ann", "/home/ann/.local/state/korvalinthNative"},
        {"HOME unset", std::nullopt, std::nullopt, fromDatabase},
        {"HOME empty, state folder relative", "state", "", fromDatabase},
    });
}

TEST_F(LogStoreTest, ADaysFileStopsAtItsCapWithOneNotice) {
    const std::uint64_t cap = 4096;
    // Replaces the fixture's store with one that has a small cap, so that few lines are enough to
    // reach it.
    store = std::make_unique<LogStore>(dir / "korvalinthNative", [this] { return now; }, cap);
    // These 1000 bytes count towards the cap and leave 3096. A flood line takes 48 to 50 bytes and
    // all 200 need 9890, so about 63 fit: flood 0 is written and flood 199 is not.
    std::ofstream(dayFile("2026-03-14")) << std::string(999, 'e') << '\n';  // an earlier run of the day
    for (int i = 0; i < 200; ++i) store->append(Level::warning, Category::rtc, "flood " + std::to_string(i));
    // The cap applies to each day's file, so the entry after this step is written again.
    now = now.addDays(1);
    store->append(Level::info, Category::general, "next day");
    store->waitForFileWrites();

    const auto text = readFile(dayFile("2026-03-14"));
    const auto notice = "[WARNING] [system] " + LogFileCap::noticeText(cap) + "\n";
    ASSERT_GE(text.size(), notice.size());
    EXPECT_EQ(text.substr(text.size() - notice.size()), notice) << "the notice comes last";
    EXPECT_EQ(text.find(notice), text.size() - notice.size()) << "and once";
    // The search starts before the final newline and finds the one that ends the line before the
    // notice. Its position plus one is the size of all that precedes the notice; the notice itself
    // may go over the cap.
    EXPECT_LE(text.rfind('\n', text.size() - 2) + 1, cap) << "the lines before the notice fit";
    EXPECT_NE(text.find("flood 0\n"), std::string::npos);
    EXPECT_EQ(text.find("flood 199\n"), std::string::npos);
    // The 200 flood entries and the one from the next day: the cap limits the file, not the list.
    EXPECT_EQ(store->entries().size(), 201u) << "the recent entries are kept all the same";
    EXPECT_NE(readFile(dayFile("2026-03-15")).find("next day\n"), std::string::npos) << "a new day, a new file";
}

TEST(LogLevels, RawValuesAndOrdering) {
    // Names match exactly, in lower case and in full. An unknown one gives nothing, not a default
    // level.
    const std::vector<std::pair<std::string, std::optional<Level>>> cases = {
        {"debug", Level::debug}, {"info", Level::info}, {"warning", Level::warning},
        {"error", Level::error}, {"Error", std::nullopt}, {"warn", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [raw, level] : cases) EXPECT_EQ(LogStore::levelFromRawValue(raw), level) << raw;
    // Levels compare by severity, so their order of declaration must not be changed.
    EXPECT_LT(Level::debug, Level::info);
    EXPECT_LT(Level::info, Level::warning);
    EXPECT_LT(Level::warning, Level::error);
}

TEST(AppLoggerTest, CallsFromAnyThreadReachTheSharedStoreOnTheMainThread) {
    auto& store = LogStore::shared();
    // The shared store lives as long as the process, so entries from earlier tests must go before
    // the count below.
    store.clear();
    std::thread worker([] {
        AppLogger::shared().warning("from a worker", Category::rtc);
        AppLogger::shared().debug("debug always reaches the store", Category::signal);
    });
    // While the main thread waits here it handles no events. The entries arrive only when
    // pumpUntil runs the loop, and they must keep the order in which the worker sent them.
    worker.join();
    ASSERT_TRUE(korvalinth::testing::pumpUntil([&] { return store.entries().size() == 2; }));
    EXPECT_EQ(store.entries()[0].level, Level::warning);
    EXPECT_EQ(store.entries()[0].category, Category::rtc);
    EXPECT_EQ(store.entries()[0].message, "from a worker");
    EXPECT_EQ(store.entries()[1].level, Level::debug);
    store.waitForFileWrites();
    EXPECT_NE(readFile(store.currentLogFileURL()).find("[WARNING] [rtc] from a worker\n"), std::string::npos);
}
