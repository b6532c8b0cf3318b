#pragma once

#include "core/logging/AppLogger.h"

#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace korvalinth {

// Watches the main thread's event loop from a thread of its own: when the
// loop has not turned for more than `limit`, it logs one warning, "main
// thread blocked for N ms", and once the loop turns again one line saying
// for how long it was held. Created and destroyed on the main thread.
class MainLoopWatchdog {
public:
    explicit MainLoopWatchdog(AppLogger& logger, std::chrono::milliseconds limit = std::chrono::seconds(2));
    ~MainLoopWatchdog();
    MainLoopWatchdog(const MainLoopWatchdog&) = delete;
    MainLoopWatchdog& operator=(const MainLoopWatchdog&) = delete;

    // How often it found the main thread blocked so far.
    int blockedTimes() const noexcept { return blockedTimes_; }

private:
    using Clock = std::chrono::steady_clock;
    void watch();

    AppLogger& logger_;
    const std::chrono::milliseconds limit_;
    QTimer heartbeat_;
    std::atomic<Clock::rep> lastTurn_;
    std::atomic<int> blockedTimes_{0};
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stop_ = false;
    std::thread watcher_;
};

}  // namespace korvalinth
