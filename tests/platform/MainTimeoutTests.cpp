// withTimeout on the main executor: its timer waits on the I/O pool's reactor
// and completes on the Qt main thread, where the raced operation runs too. Run
// under AddressSanitizer (tools/test) these show a timer or coroutine frame
// used after the race has been decided.

#include "platform/runtime/EventStream.h"
#include "platform/runtime/KeptTask.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Serial.h"
#include "platform/runtime/Timing.h"
#include "support/RunOnMain.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace korvalinth;
using namespace std::chrono_literals;
using korvalinth::testing::pumpUntil;
using korvalinth::testing::runOnMain;
using korvalinth::testing::spawnNow;

namespace {

bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

enum class Ending { value, timedOut, aborted };

// The outcome of one raced operation, seen from the awaiting side.
awaitable<Ending> race(std::chrono::steady_clock::duration limit, std::function<awaitable<int>()> operation) {
    try {
        EXPECT_EQ(co_await runtime::withTimeout(limit, std::move(operation)), 7);
        co_return Ending::value;
    } catch (const runtime::TimeoutError&) {
        co_return Ending::timedOut;
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
        co_return Ending::aborted;
    }
}

awaitable<int> sleepThenSeven(std::chrono::steady_clock::duration duration) {
    co_await runtime::sleepFor(duration);
    co_return 7;
}

class MainTimeoutTest : public ::testing::Test {
protected:
    runtime::Runtime rt{4};
    std::mt19937 random{2026};

    std::chrono::microseconds around(std::chrono::microseconds centre) {
        return centre + std::chrono::microseconds(random() % 400) - 200us;
    }
};

}  // namespace

TEST_F(MainTimeoutTest, TheOperationFirstGivesItsValueWithoutWaitingForTheTimer) {
    const auto started = std::chrono::steady_clock::now();
    auto ending = runOnMain(rt, [] { return race(30s, [] { return sleepThenSeven(5ms); }); });
    EXPECT_EQ(ending, Ending::value);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(MainTimeoutTest, TheTimerFirstCancelsTheOperationOnTheMainThread) {
    bool cancelledOnMain = false;
    auto ending = runOnMain(rt, [&] {
        return race(10ms, [&]() -> awaitable<int> {
            try {
                co_await runtime::sleepFor(30s);
            } catch (const boost::system::system_error&) {
                cancelledOnMain = onMainThread();
                throw;
            }
            co_return 0;
        });
    });
    EXPECT_EQ(ending, Ending::timedOut);
    EXPECT_TRUE(cancelledOnMain);
}

// Operation and timer end within a fraction of a millisecond of each other,
// many times: the operation on the main thread, on a serialized object on the
// pool, or woken by another thread.
TEST_F(MainTimeoutTest, AnOperationAndATimerEndingTogetherAreDecidedOnce) {
    runtime::SerialExecutor serial(rt.pool());
    runtime::EventStream<int> wake;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const auto limit = around(1000us);
        std::function<awaitable<int>()> operation;
        std::thread waker;
        switch (round % 3) {
            case 0:
                operation = [d = around(1000us)] { return sleepThenSeven(d); };
                break;
            case 1:
                operation = [&serial, d = around(1000us)] {
                    return serial.run([d] { return sleepThenSeven(d); });
                };
                break;
            default:
                operation = [&wake]() -> awaitable<int> { co_return co_await wake.next() ? 7 : 0; };
                waker = std::thread([&wake, d = around(1000us)] {
                    std::this_thread::sleep_for(d);
                    wake.push(1);
                });
        }
        auto ending = runOnMain(rt, [&] { return race(limit, operation); });
        EXPECT_NE(ending, Ending::aborted);
        if (waker.joinable()) waker.join();
        if (ending == Ending::timedOut && round % 3 == 2) {
            // The reader left before the item came: it waits for the next one.
            EXPECT_EQ(runOnMain(rt, [&]() -> awaitable<std::optional<int>> { co_return co_await wake.next(); }, 2s), 1);
        }
    }
}

// The awaiting side cancelled (as a kept task is when replaced) before, at
// about the same moment as, and after the race is decided.
TEST_F(MainTimeoutTest, CancellingTheAwaitingSideEndsTheRaceOnce) {
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const auto limit = around(1000us);
        const auto operation = around(1000us);
        std::atomic<int> endings{0};
        {
            runtime::KeptTask task;
            task.start("timed operation", rt.main(), [&, limit, operation]() -> awaitable<void> {
                co_await race(limit, [operation] { return sleepThenSeven(operation); });
                ++endings;
            });
            const auto cancelAt = std::chrono::steady_clock::now() + around(1000us);
            pumpUntil([&] { return std::chrono::steady_clock::now() >= cancelAt; });
        }
        // Every race ends, by its value, its timer or the cancellation.
        EXPECT_TRUE(pumpUntil([&] { return endings == 1; }, 5s));
    }
    // The runtime stops with races still open: their frames go with the pool.
    for (int i = 0; i < 20; ++i) spawnNow(rt.main(), [] { return race(1h, [] { return sleepThenSeven(1h); }); });
    QCoreApplication::processEvents();
    rt.stop();
    QCoreApplication::processEvents();
}

// A time-out inside a time-out, with limits that end together. The inner one
// answers 7 on its own time-out; the outer one's cancellation is no time-out
// of the inner one.
TEST_F(MainTimeoutTest, NestedTimeoutsEndingTogetherAreDecidedOnce) {
    int outerTimedOut = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const auto inner = around(1000us);
        const auto operation = around(1000us);
        const auto outer = around(1000us) + std::chrono::microseconds(random() % 2000);
        auto ending = runOnMain(rt, [&, inner, operation, outer] {
            return race(outer, [inner, operation]() -> awaitable<int> {
                auto sleep = [operation] { return sleepThenSeven(operation); };
                try {
                    co_return co_await runtime::withTimeout(inner, sleep);
                } catch (const runtime::TimeoutError&) {
                    co_return 7;
                }
            });
        });
        EXPECT_NE(ending, Ending::aborted);
        if (ending == Ending::timedOut) ++outerTimedOut;
    }
    std::cerr << outerTimedOut << " of 300 outer limits came first\n";
}
