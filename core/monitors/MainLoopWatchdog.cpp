/*
 * Detects a stalled event loop with two parties: a timer on the main thread stamps the time in an
 * atomic, and a second thread checks how old the stamp is. With a limit of 2 s the stamp is
 * renewed every 100 ms and checked every 200 ms, so a stall is normally reported within about 200
 * ms of passing the limit. The mutex and condition variable serve only to end the thread promptly.
 */
#include "core/monitors/MainLoopWatchdog.h"

#include <pthread.h>

#include <optional>
#include <string>

namespace korvalinth {

namespace {

std::string milliseconds(std::chrono::steady_clock::duration duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

MainLoopWatchdog::MainLoopWatchdog(AppLogger& logger, std::chrono::milliseconds limit)
    : logger_(logger), limit_(limit), lastTurn_(Clock::now().time_since_epoch().count()) {
    heartbeat_.setInterval(limit_ / 20);
    QObject::connect(&heartbeat_, &QTimer::timeout,
                     [this] { lastTurn_ = Clock::now().time_since_epoch().count(); });
    heartbeat_.start();
    // Started last, once the fields that watch() reads are set.
    watcher_ = std::thread([this] { watch(); });
}

MainLoopWatchdog::~MainLoopWatchdog() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stopping_.notify_one();
    watcher_.join();
}

void MainLoopWatchdog::watch() {
    pthread_setname_np(pthread_self(), "main watchdog");
    const auto turnAt = [this] { return Clock::time_point(Clock::duration(lastTurn_.load())); };
    std::optional<Clock::time_point> blockedSince;  // the last turn before the block
    std::unique_lock lock(mutex_);
    while (!stopping_.wait_for(lock, limit_ / 10, [this] { return stop_; })) {
        const auto lastTurn = turnAt();
        if (!blockedSince) {
            if (Clock::now() - lastTurn <= limit_) continue;
            blockedSince = lastTurn;
            ++blockedTimes_;
            logger_.warning("main thread blocked for " + milliseconds(Clock::now() - lastTurn) + " ms",
                            AppLogger::Category::general);
        } else if (lastTurn != *blockedSince) {
            // Measured between stamps: a last turn at 10.0 s and a new one at 15.0 s give 5000 ms.
            // Several beats may pass before this check, so the figure can run slightly long.
            logger_.info("main thread runs again after " + milliseconds(lastTurn - *blockedSince) + " ms",
                         AppLogger::Category::general);
            blockedSince.reset();
        }
    }
}

}  // namespace korvalinth
