// The main-loop watchdog against a main thread that the test holds.

#include "core/monitors/MainLoopWatchdog.h"
#include "support/LoggedLines.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace korvalinth {
namespace {

using namespace std::chrono_literals;
using testing::loggedTimesStartingWith;

TEST(MainLoopWatchdogTest, AHeldMainThreadGivesOneWarningAndOneLineWhenItRunsAgain) {
    const int warnings = loggedTimesStartingWith("main thread blocked for ");
    const int resumed = loggedTimesStartingWith("main thread runs again after ");
    MainLoopWatchdog watchdog(AppLogger::shared(), 1s);
    testing::pumpUntil([] { return false; }, 1500ms);  // a turning loop says nothing
    EXPECT_EQ(watchdog.blockedTimes(), 0);

    std::this_thread::sleep_for(3s);  // held three times the limit: still one warning
    testing::pumpUntil([] { return false; }, 500ms);
    EXPECT_EQ(watchdog.blockedTimes(), 1);
    EXPECT_EQ(loggedTimesStartingWith("main thread blocked for "), warnings + 1);
    EXPECT_EQ(loggedTimesStartingWith("main thread runs again after "), resumed + 1);

    std::this_thread::sleep_for(1500ms);
    testing::pumpUntil([] { return false; }, 500ms);
    EXPECT_EQ(watchdog.blockedTimes(), 2);
}

}  // namespace
}  // namespace korvalinth
