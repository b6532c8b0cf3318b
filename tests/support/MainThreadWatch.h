#pragma once

// Fails the test when, while it lives, the main thread did not turn its event
// loop for more than two seconds: the main-loop watchdog logged "main thread
// blocked for N ms".

#include "core/monitors/MainLoopWatchdog.h"

#include <gtest/gtest.h>

namespace korvalinth::testing {

class MainThreadWatch {
public:
    ~MainThreadWatch() {
        EXPECT_EQ(watchdog_.blockedTimes(), 0) << "the main thread was blocked (\"main thread blocked\" in the log)";
    }

private:
    MainLoopWatchdog watchdog_{AppLogger::shared()};
};

}  // namespace korvalinth::testing
