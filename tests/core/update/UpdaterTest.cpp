/*
 * Drives the updater by making the framework's callbacks by hand, with no feed or download, and
 * checks the phase, the held install and the log lines that follow. The fixture's factory hands
 * the updater a scripted framework and keeps a pointer to it, through which tests call the
 * delegate and change its answers. A flag in the fixture stands for an open session. Log lines are
 * read by position from a store shared by the whole process, so tests drain it before the step
 * whose lines they count.
 */
#include "core/logging/LogStore.h"
#include "core/update/Updater.h"
#include "platform/defaults/MemoryDefaults.h"
#include "platform/runtime/Runtime.h"
#include "support/RunOnMain.h"

#include "ScriptedFramework.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace korvalinth {
namespace {

using namespace std::chrono_literals;
using Kind = Updater::Phase::Kind;
using testing::ScriptedFramework;

// Log lines reach the store through the main thread's queue.
std::vector<LogStore::Entry> newLogLines(std::size_t& seen) {
    QCoreApplication::processEvents();
    const auto& entries = LogStore::shared().entries();
    // Copies the entries from seen on: with seen at 3 and five entries, it returns the last two
    // and seen becomes 5. The std::min keeps the start within the store if it has become shorter;
    // the result is then empty.
    std::vector<LogStore::Entry> lines(entries.begin() + static_cast<std::ptrdiff_t>(std::min(seen, entries.size())),
                                       entries.end());
    seen = entries.size();
    return lines;
}

update::UpdateItem item(std::string displayVersion) {
    update::UpdateItem update;
    update.version = update.displayVersion = std::move(displayVersion);
    update.build = "2";
    return update;
}

// An updater set up as the composition root does it, over a scripted framework.
class UpdaterTest : public ::testing::Test {
protected:
    // Steps over the lines of earlier tests, which share the store.
    void SetUp() override { newLogLines(seenLogLines_); }

    void setUpUpdater(bool automaticChecks = true, bool automaticDownloads = false) {
        // Reads blocked_ at each question, so a test can change it after set-up.
        updater_.setUp({automaticChecks, automaticDownloads, [this] { return blocked_; },
                        [this](update::UpdaterDelegate& delegate, update::UserDriverDelegate& userDriver) {
                            // The updater gets the ownership; framework_ only points at the object
                            // and is valid as long as the updater keeps its controller.
                            auto scripted = std::make_shared<ScriptedFramework>(delegate, userDriver);
                            framework_ = scripted.get();
                            return scripted;
                        },
                        runtime_.main()});
    }

    // Asks to postpone, with a continue callback that counts its calls.
    bool askToPostpone(int& calls, const std::string& version = "1.1.0") {
        // True means that the driver keeps the callback to run it later; false means that the
        // framework goes on by itself and the callback stays uncalled.
        return framework_->delegate.shouldPostponeInstall(item(version), [&calls] { ++calls; });
    }

    std::vector<LogStore::Entry> logLines() { return newLogLines(seenLogLines_); }

    // The runtime and the defaults come before the updater, which uses both, so they are destroyed
    // after it.
    runtime::Runtime runtime_{1};
    MemoryDefaults defaults_;
    Updater updater_{std::make_unique<UpdateLaunchTracker>(defaults_)};
    ScriptedFramework* framework_ = nullptr;
    bool blocked_ = false;
    std::size_t seenLogLines_ = 0;
};

TEST_F(UpdaterTest, SetUpHandsTheDriverToTheFrameworkAppliesTheSwitchesAndRunsOnce) {
    blocked_ = true;
    setUpUpdater(false, true);
    ASSERT_NE(framework_, nullptr);
    EXPECT_EQ(&framework_->delegate, &updater_.driver());
    EXPECT_EQ(&framework_->userDriver, &updater_.driver());
    EXPECT_EQ(framework_->automaticChecks, false);
    EXPECT_EQ(framework_->automaticDownloads, true);
    EXPECT_TRUE(updater_.hasController());
    // A room current at set-up: the driver starts blocked.
    EXPECT_TRUE(updater_.driver().installationBlocked());
    EXPECT_TRUE(updater_.driver().supportsGentleScheduledUpdateReminders());

    // The second call asks for the opposite switches. Had it run the factory again, framework_
    // would point at a new object.
    auto* first = framework_;
    setUpUpdater();
    EXPECT_EQ(framework_, first);
    EXPECT_EQ(updater_.controller(), first);
}

TEST_F(UpdaterTest, TheDriverAnswersBlockedUntilTheRuleIsInstalled) {
    // Has no owner and no provider. Until it can learn whether a session is open, the driver holds
    // the install.
    UpdaterDriver driver;
    int calls = 0;
    EXPECT_TRUE(driver.shouldPostponeInstall(item("1.1.0"), [&calls] { ++calls; }));
    EXPECT_TRUE(driver.hasPostponedInstallation());
}

TEST_F(UpdaterTest, TheRefreshReadsWhetherTheFrameworkCanCheck) {
    setUpUpdater();
    framework_->canCheck = false;
    // The test doesn't call refreshState: the updater's own recurring refresh must notice the
    // change within three seconds.
    ASSERT_TRUE(testing::pumpUntil([&] { return !updater_.canCheck(); }, 3s));
    framework_->canCheck = true;
    ASSERT_TRUE(testing::pumpUntil([&] { return updater_.canCheck(); }, 3s));
}

TEST_F(UpdaterTest, AnInstallAskedWhileNothingBlocksGoesOnAtOnce) {
    setUpUpdater();
    logLines();
    int calls = 0;
    EXPECT_FALSE(askToPostpone(calls));
    EXPECT_FALSE(updater_.driver().hasPostponedInstallation());
    EXPECT_FALSE(updater_.installationDeferred());
    EXPECT_EQ(updater_.phase(), Updater::Phase{});
    updater_.refreshState();
    // The answer false already let the install go on; a callback run here would start it a second
    // time.
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(UpdaterTest, APostponedInstallResumesOnceOnTheRefreshAfterTheRoomClears) {
    blocked_ = true;
    setUpUpdater();
    logLines();
    int calls = 0;
    EXPECT_TRUE(askToPostpone(calls));
    EXPECT_EQ(updater_.phase().kind, Kind::readyToInstall);
    EXPECT_TRUE(updater_.installationDeferred());
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogStore::Level::info);
    EXPECT_EQ(lines[0].category, AppLogger::Category::system);
    EXPECT_NE(lines[0].message.find("1.1.0"), std::string::npos);
    EXPECT_NE(lines[0].message.find("postponed"), std::string::npos);

    // Still blocked: the refresh holds the install and keeps it deferred.
    updater_.refreshState();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(updater_.installationDeferred());

    blocked_ = false;
    // Pumps the event loop instead of calling refreshState, so the release must come from the
    // updater's own refresh.
    ASSERT_TRUE(testing::pumpUntil([&] { return calls > 0; }, 3s));
    EXPECT_FALSE(updater_.installationDeferred());
    EXPECT_FALSE(updater_.driver().hasPostponedInstallation());
    lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogStore::Level::info);
    EXPECT_NE(lines[0].message.find("resuming"), std::string::npos);
    // Later refreshes find nothing held.
    updater_.refreshState();
    updater_.refreshState();
    EXPECT_EQ(calls, 1);
}

TEST_F(UpdaterTest, ASecondPostponementDropsTheFirstHeldInstall) {
    blocked_ = true;
    setUpUpdater();
    int first = 0, second = 0;
    // The token is moved into the callback, so firstHeld expires only when the callback is
    // destroyed. A driver that merely stopped using the old callback would fail the check.
    auto firstToken = std::make_shared<int>();
    std::weak_ptr<int> firstHeld = firstToken;
    ASSERT_TRUE(framework_->delegate.shouldPostponeInstall(item("1.1.0"),
                                                           [&first, token = std::move(firstToken)] { ++first; }));
    ASSERT_TRUE(askToPostpone(second, "1.2.0"));
    // The framework learns that the first install is given up: its callback is gone.
    EXPECT_TRUE(firstHeld.expired());
    blocked_ = false;
    updater_.refreshState();
    updater_.refreshState();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

TEST_F(UpdaterTest, EachCallbackSetsItsPhase) {
    setUpUpdater();
    auto& delegate = framework_->delegate;
    // Run in order on one updater. didNotFindUpdate comes twice so that each step changes the
    // phase: without the second one, willRelaunchApplication would find readyToInstall already set
    // and prove nothing.
    const std::vector<std::pair<std::function<void()>, Updater::Phase>> cases = {
        {[&] { delegate.didFindValidUpdate(item("2.0.1")); }, Updater::Phase::available("2.0.1")},
        {[&] { delegate.didNotFindUpdate(); }, {Kind::noUpdate, {}}},
        {[&] { delegate.willDownloadUpdate(item("2.0.1")); }, {Kind::downloading, {}}},
        {[&] { delegate.didDownloadUpdate(item("2.0.1")); }, {Kind::readyToInstall, {}}},
        {[&] { delegate.didNotFindUpdate(); }, {Kind::noUpdate, {}}},
        {[&] { delegate.willRelaunchApplication(); }, {Kind::readyToInstall, {}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i].first();
        EXPECT_EQ(updater_.phase(), cases[i].second) << "case " << i;
    }
}

TEST_F(UpdaterTest, TheNextScheduledCheckIsLoggedInWholeSeconds) {
    setUpUpdater();
    logLines();
    // The fraction is cut off; rounding would give 3600.
    framework_->delegate.willScheduleUpdateCheck(std::chrono::duration<double>(3599.9));
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogStore::Level::debug);
    EXPECT_EQ(lines[0].category, AppLogger::Category::system);
    EXPECT_TRUE(lines[0].message.ends_with(" 3599s")) << lines[0].message;
}

TEST_F(UpdaterTest, TheCycleEndRule) {
    using update::UpdateError;
    const auto cancelled = UpdateError::of(UpdateError::Code::cancelled, "The update check was cancelled.");
    const auto badSignature =
        UpdateError::of(UpdateError::Code::signatureInvalid, "The update's signature is missing or not valid.");
    // The benign code in another domain is an error like any other.
    const UpdateError foreign{"OtherDomain", static_cast<int>(UpdateError::Code::cancelled), "Something else."};
    struct Case {
        Updater::Phase before;
        std::optional<UpdateError> error;
        Updater::Phase after;
        std::string warning;  // empty: nothing logged
    };
    // Without an error, checking falls back to the default phase, while a found or downloaded
    // update stays on show. A cancelled cycle returns to the default phase without a log line,
    // even from downloading. Other errors set the error phase and log a warning with domain and
    // number. The foreign error shares the number 1 with cancelled, so the domain must be compared
    // as well.
    const std::vector<Case> cases = {
        {{Kind::checking, {}}, std::nullopt, {}, ""},
        {Updater::Phase::available("1.1.0"), std::nullopt, Updater::Phase::available("1.1.0"), ""},
        {{Kind::readyToInstall, {}}, std::nullopt, {Kind::readyToInstall, {}}, ""},
        {{Kind::checking, {}}, cancelled, {}, ""},
        {{Kind::downloading, {}}, cancelled, {}, ""},
        {{Kind::downloading, {}}, badSignature, Updater::Phase::error(badSignature.localizedDescription),
         "The update's signature is missing or not valid. (KorvalinthUpdateErrorDomain #6)"},
        {{Kind::checking, {}}, foreign, Updater::Phase::error("Something else."), "Something else. (OtherDomain #1)"},
    };
    setUpUpdater();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        updater_.setPhase(c.before);
        // Drops what setPhase or the case before may have logged, so the lines counted below
        // belong to the callback alone.
        logLines();
        framework_->delegate.didFinishUpdateCycle(c.error);
        EXPECT_EQ(updater_.phase(), c.after) << "case " << i;
        const auto lines = logLines();
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << "case " << i;
        } else {
            ASSERT_EQ(lines.size(), 1u) << "case " << i;
            EXPECT_EQ(lines[0].level, LogStore::Level::warning);
            EXPECT_EQ(lines[0].category, AppLogger::Category::system);
            EXPECT_TRUE(lines[0].message.ends_with(c.warning)) << lines[0].message;
            EXPECT_TRUE(lines[0].message.starts_with("Update error: ")) << lines[0].message;
        }
    }
}

TEST_F(UpdaterTest, AUserCheckRunsOnlyWhenTheFrameworkCanCheck) {
    updater_.checkForUpdates();  // no controller yet
    EXPECT_EQ(updater_.phase(), Updater::Phase{});
    setUpUpdater();
    // Changed without a refresh in between, so the check must ask the framework when called and
    // not rely on what the updater last read.
    framework_->canCheck = false;
    updater_.checkForUpdates();
    EXPECT_EQ(updater_.phase(), Updater::Phase{});
    EXPECT_EQ(framework_->userChecks, 0);
    framework_->canCheck = true;
    updater_.checkForUpdates();
    EXPECT_EQ(updater_.phase().kind, Kind::checking);
    EXPECT_EQ(framework_->userChecks, 1);
}

TEST_F(UpdaterTest, CallbacksAfterTheUpdaterIsGoneChangeOnlyTheDriver) {
    UpdaterDriver driver;
    {
        Updater gone(std::make_unique<UpdateLaunchTracker>(defaults_));
        // Leaves the driver with an owner that is destroyed at the end of this block; the calls
        // below must not reach it.
        driver.setOwner(&gone);
    }
    driver.setInstallationBlockedProvider([] { return true; });
    int calls = 0;
    EXPECT_TRUE(driver.shouldPostponeInstall(item("1.1.0"), [&calls] { ++calls; }));
    driver.didFindValidUpdate(item("1.1.0"));
    driver.didFinishUpdateCycle(update::UpdateError::of(update::UpdateError::Code::feedInvalid, "bad"));
    // Releases the held install at once: the driver keeps the callback itself and needs no updater
    // to run it.
    driver.setInstallationBlocked(false);
    EXPECT_EQ(calls, 1);
}

TEST(UpdateLaunchTrackerTest, RecordsEachLaunchAndLogsTheFirstAfterAnUpdate) {
    struct Case {
        std::optional<std::string> storedVersion, storedBuild;
        update::AppBundle bundle;
        LogStore::Level level;
        std::string message;
    };
    // A previous launch counts only when version and build are both stored. A change in either one
    // is then an update, as 57 to 58 under the same 1.4.2 shows, and an unchanged pair is logged
    // at debug level. Values missing from the bundle read as unknown.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {"1.4.2", "57"}, LogStore::Level::info, "Initial launch confirmed: 1.4.2 (57)"},
        {"1.4.2", "57", {"1.4.2", "57"}, LogStore::Level::debug, "Launch confirmed: 1.4.2 (57)"},
        {"1.4.2", "57", {"1.4.2", "58"}, LogStore::Level::info,
         "Update first launch confirmed: 1.4.2 (57) -> 1.4.2 (58)"},
        {"1.4.2", "57", {"1.5.0", "57"}, LogStore::Level::info,
         "Update first launch confirmed: 1.4.2 (57) -> 1.5.0 (57)"},
        // A version stored without its build is no previous launch.
        {"1.4.2", std::nullopt, {"1.5.0", "60"}, LogStore::Level::info, "Initial launch confirmed: 1.5.0 (60)"},
        {std::nullopt, std::nullopt, {std::nullopt, std::nullopt}, LogStore::Level::info,
         "Initial launch confirmed: unknown (unknown)"},
    };
    std::size_t seen = 0;
    newLogLines(seen);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        MemoryDefaults defaults;
        // A value the case lacks stays absent from the store, which differs from an empty string.
        if (c.storedVersion) defaults.set(UpdateLaunchTracker::versionKey, DefaultsValue{*c.storedVersion});
        if (c.storedBuild) defaults.set(UpdateLaunchTracker::buildKey, DefaultsValue{*c.storedBuild});
        UpdateLaunchTracker(defaults).confirmLaunch(c.bundle);
        const auto lines = newLogLines(seen);
        ASSERT_EQ(lines.size(), 1u) << "case " << i;
        EXPECT_EQ(lines[0].message, c.message) << "case " << i;
        EXPECT_EQ(lines[0].level, c.level) << "case " << i;
        EXPECT_EQ(lines[0].category, AppLogger::Category::system);
        // The stored pair is replaced whatever the case, so the next launch compares with this
        // one.
        EXPECT_EQ(defaults.string(UpdateLaunchTracker::versionKey), c.bundle.version.value_or("unknown"));
        EXPECT_EQ(defaults.string(UpdateLaunchTracker::buildKey), c.bundle.build.value_or("unknown"));
    }
}

TEST_F(UpdaterTest, ConfirmingTheLaunchTellsTheFramework) {
    setUpUpdater();
    // Nothing is stored in defaults_ yet, so this is an initial launch and no update; the
    // framework is told all the same.
    const auto confirmation = updater_.confirmLaunch({"1.0.0", "1"});
    EXPECT_FALSE(confirmation.isUpdate());
    EXPECT_EQ(framework_->launchConfirmations, 1);
}

}  // namespace
}  // namespace korvalinth
