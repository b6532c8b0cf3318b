/*
 * Drives the runtime's coroutine tools together: serialized objects on the pool, hops to the Qt
 * main thread, time-outs, event streams, kept tasks and shutdown. Test bodies run on the main
 * thread and must pump its event loop, through runOnMain, pumpUntil or processEvents, before work
 * posted there can go on. Coroutines mostly refer to locals of the test, so a test waits for a
 * counter or flag before it reads results or leaves. The last two tests take the runtime apart by
 * hand, where the order of stopping, dropping readers and destroying objects matters.
 */
#include "platform/runtime/EventStream.h"
#include "platform/runtime/KeptTask.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Serial.h"
#include "platform/runtime/TaskFailures.h"
#include "platform/runtime/Timing.h"
#include "support/RunOnMain.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using namespace korvalinth;
using namespace std::chrono_literals;
using korvalinth::testing::pumpUntil;
using korvalinth::testing::runOnMain;

namespace {

// Needs a live QCoreApplication, whose thread counts as the main one.
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// A serialized object whose bodies check that none of them overlap.
class Guarded {
public:
    explicit Guarded(asio::any_io_executor pool) : serial_(pool) {}

    // Gives up the strand after each round, so bodies of several callers interleave between calls
    // of enter(), though never within one.
    awaitable<int> step(int rounds) {
        return serial_.run([this, rounds]() -> awaitable<int> {
            for (int i = 0; i < rounds; ++i) {
                enter();
                co_await asio::post(serial_.executor(), use_awaitable);  // suspend, let others in
            }
            // A plain int is enough, as it is touched only in bodies on the strand.
            co_return ++completed_;
        });
    }

    int overlaps() const { return overlaps_.load(); }

private:
    // exchange() returns the old value, so true means another body is between here and the store
    // below. Nothing suspends in between, so only a second thread running at the same time can be
    // counted; the yield widens that window.
    void enter() {
        if (inside_.exchange(true)) ++overlaps_;
        std::this_thread::yield();
        inside_.store(false);
    }

    runtime::SerialExecutor serial_;
    std::atomic<bool> inside_{false};
    std::atomic<int> overlaps_{0};
    int completed_ = 0;
};

// Two objects: `first` waits on the gate while `second`, on the same object, opens it.
class Gatekeeper {
public:
    explicit Gatekeeper(asio::any_io_executor pool) : serial_(pool) {}

    // Suspends inside a body on the strand. second() needs the same strand to push the item, so
    // this ends only if a suspended body lets others in.
    awaitable<std::string> first() {
        return serial_.run([this]() -> awaitable<std::string> {
            auto item = co_await gate_.next();
            co_return item.value_or("ended");
        });
    }
    awaitable<void> second(std::string text) {
        return serial_.run([this, text]() -> awaitable<void> {
            gate_.push(text);
            co_return;
        });
    }

private:
    runtime::SerialExecutor serial_;
    runtime::EventStream<std::string> gate_;
};

class RuntimeTest : public ::testing::Test {
protected:
    runtime::Runtime rt{4};
};

}  // namespace

TEST_F(RuntimeTest, BodiesOfOneObjectNeverOverlapAndCallersResumeOnTheirOwnExecutor) {
    Guarded guarded(rt.pool());
    std::atomic<int> finished{0};
    std::atomic<int> wrongExecutor{0};
    std::vector<runtime::SerialExecutor> callers;
    // All are in place before the next loop takes references to them, since growth of the vector
    // would move them.
    for (int i = 0; i < 8; ++i) callers.emplace_back(rt.pool());
    for (auto& caller : callers) {
        for (int j = 0; j < 25; ++j) {
            asio::co_spawn(
                caller.executor(),
                [&]() -> awaitable<void> {
                    // 8 callers with 25 coroutines each make 200 calls, and 20 rounds in each call
                    // make 4000 passes through enter().
                    co_await guarded.step(20);
                    // The body ran on the strand of guarded, but the caller must wake on its own
                    // strand.
                    if (!caller.executor().running_in_this_thread()) ++wrongExecutor;
                    // Counted last, so that at 200 all the checks above have been made.
                    ++finished;
                },
                asio::detached);
        }
    }
    ASSERT_TRUE(pumpUntil([&] { return finished == 200; }, 20s));
    EXPECT_EQ(guarded.overlaps(), 0);
    EXPECT_EQ(wrongExecutor, 0);
}

TEST_F(RuntimeTest, ASecondCallRunsWhileTheFirstWaits) {
    Gatekeeper keeper(rt.pool());
    auto text = runOnMain(rt, [&]() -> awaitable<std::string> {
        // Spawned apart, so that this coroutine can go on to second() while first() is still
        // waiting. Should second() run first, the stream keeps the item for the reader.
        auto waiting = asio::co_spawn(co_await asio::this_coro::executor,
                                      [&] { return keeper.first(); }, asio::use_future);
        co_await keeper.second("opened");
        // get() below blocks the main thread, which first() needs in order to finish. The sleep
        // frees that thread for it; without it the two could wait for each other.
        co_await runtime::sleepFor(10ms);
        co_return waiting.get();
    });
    EXPECT_EQ(text, "opened");
}

TEST_F(RuntimeTest, MainThreadHopsKeepTheirOrderAndRunOnTheMainThread) {
    runtime::SerialExecutor serial(rt.pool());
    // Needs no lock: the posted functions fill it on the main thread, and the test reads it there.
    std::vector<int> seen;
    std::atomic<bool> offMain{false};
    runOnMain(rt, [&]() -> awaitable<void> {
        co_await serial.run([&]() -> awaitable<void> {
            for (int i = 0; i < 2000; ++i) {
                // Posted without waiting, so the strand can queue many hops before the first one
                // runs. i is copied because the loop has moved on by then.
                runtime::postToMainThread([&, i] {
                    if (!onMainThread()) offMain = true;
                    seen.push_back(i);
                });
            }
            // A hop from the strand to the main thread and back again.
            co_await runtime::runOn(rt.main(), [&]() -> awaitable<void> {
                if (!onMainThread()) offMain = true;
                co_return;
            });
        });
        // After the strand has finished, the outer coroutine is back where it started.
        EXPECT_TRUE(onMainThread());
    });
    // The return of runOnMain is not taken as proof that all hops have run; they refer to seen and
    // offMain, so they are waited for here.
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2000; }));
    EXPECT_FALSE(offMain);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], i);
}

TEST_F(RuntimeTest, TimeoutFiresAndCancelsTheOperation) {
    bool cancelled = false;
    EXPECT_THROW(runOnMain(rt,
                           [&]() -> awaitable<void> {
                               co_await runtime::withTimeout(50ms, [&]() -> awaitable<void> {
                                   try {
                                       co_await runtime::sleepFor(30s);
                                   } catch (const boost::system::system_error& e) {
                                       // Inside the operation the time-out shows as
                                       // operation_aborted; the caller outside gets TimeoutError
                                       // instead.
                                       cancelled = e.code() == asio::error::operation_aborted;
                                       throw;
                                   }
                               });
                           }),
                 runtime::TimeoutError);
    // Read with no further pumping, so the operation must have unwound before TimeoutError reached
    // the caller.
    EXPECT_TRUE(cancelled);
}

TEST_F(RuntimeTest, TimeoutPassesResultsAndFastFailuresThrough) {
    auto value = runOnMain(rt, [&]() -> awaitable<int> {
        co_return co_await runtime::withTimeout(5s, []() -> awaitable<int> { co_return 42; });
    });
    EXPECT_EQ(value, 42);

    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(runOnMain(rt,
                           [&]() -> awaitable<void> {
                               co_await runtime::withTimeout(10s, []() -> awaitable<void> {
                                   // The co_return after the throw is never reached, but it makes
                                   // the lambda a coroutine. Without it the exception would leave
                                   // the call itself, not the awaited operation.
                                   throw std::logic_error("fast failure");
                                   co_return;
                               });
                           }),
                 std::logic_error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // not held until the timer
}

// A time-out racing a body of 0-1 ms on a serialized object, from several
// callers, many rounds: the cancellation must never touch finished work.
TEST_F(RuntimeTest, TimeoutsRacingFastSerialBodiesStaySound) {
    runtime::SerialExecutor target(rt.pool());
    std::vector<runtime::SerialExecutor> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back(rt.pool());
    std::atomic<int> rounds{0};
    std::atomic<int> outcomes{0};
    for (int c = 0; c < 4; ++c) {
        asio::co_spawn(
            callers[c].executor(),
            [&, c]() -> awaitable<void> {
                // Seeded by the caller's index, so each caller draws the same durations in every
                // run; only the thread timing differs.
                std::mt19937 random(c);
                for (int i = 0; i < 300; ++i) {
                    auto body = std::chrono::microseconds(random() % 1000);
                    // Same range as the body, 0 to 999 microseconds, so either side can win and a
                    // limit of zero occurs too.
                    auto limit = std::chrono::microseconds(random() % 1000);
                    // A result, a time-out and a system_error all count as an end. Another
                    // exception would leave the loop, and rounds would never reach 4 * 300 = 1200.
                    try {
                        co_await runtime::withTimeout(limit, [&, body]() -> awaitable<void> {
                            co_await target.run([body]() -> awaitable<void> { co_await runtime::sleepFor(body); });
                        });
                    } catch (const runtime::TimeoutError&) {
                    } catch (const boost::system::system_error&) {
                    }
                    ++outcomes;
                    ++rounds;
                }
            },
            asio::detached);
    }
    ASSERT_TRUE(pumpUntil([&] { return rounds == 1200; }, 60s));
    EXPECT_EQ(outcomes, 1200);
}

TEST_F(RuntimeTest, FinishedStreamDeliversBufferedItemsThenEnds) {
    runtime::EventStream<int> stream;
    int ends = 0;
    stream.setOnEnd([&] { ++ends; });
    // No reader exists yet, so the three items have to be buffered and outlive finish().
    stream.push(1);
    stream.push(2);
    stream.push(3);
    stream.finish();
    stream.finish();
    stream.push(4);  // after the end: dropped
    auto items = runOnMain(rt, [&]() -> awaitable<std::vector<int>> {
        std::vector<int> read;
        while (auto item = co_await stream.next()) read.push_back(*item);
        co_return read;
    });
    EXPECT_EQ(items, (std::vector<int>{1, 2, 3}));
    // The second finish() must not report the end again.
    EXPECT_EQ(ends, 1);
}

TEST_F(RuntimeTest, ParkedReaderGetsItemsFromOtherThreadsInOrderAndCanBeCancelled) {
    runtime::EventStream<int> stream;
    std::thread writer([&] {
        // Gives the reader time to park first, so that the first push has to wake it from another
        // thread.
        std::this_thread::sleep_for(20ms);
        for (int i = 0; i < 500; ++i) stream.push(i);
        stream.finish();
    });
    auto items = runOnMain(rt, [&]() -> awaitable<std::vector<int>> {
        std::vector<int> read;
        while (auto item = co_await stream.next()) {
            // push() is called on the writer's thread, yet the reader goes on where it was
            // started.
            EXPECT_TRUE(onMainThread());
            read.push_back(*item);
        }
        co_return read;
    });
    // Before anything that could leave the test: destroying a thread that is still joinable
    // terminates the program.
    writer.join();
    ASSERT_EQ(items.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(items[i], i);

    runtime::EventStream<int> silent;
    EXPECT_THROW(runOnMain(rt,
                           [&]() -> awaitable<void> {
                               co_await runtime::withTimeout(30ms, [&]() -> awaitable<void> {
                                   co_await silent.next();
                               });
                           }),
                 runtime::TimeoutError);
    silent.push(7);  // the cancelled reader is gone; the item waits for the next one
    auto next = runOnMain(rt, [&]() -> awaitable<std::optional<int>> { co_return co_await silent.next(); });
    EXPECT_EQ(next, 7);
}

TEST_F(RuntimeTest, KeptTaskIsCancelledWhenReplacedOrDestroyed) {
    std::atomic<int> cancelled{0};
    auto longTask = [&]() -> awaitable<void> {
        try {
            co_await runtime::sleepFor(30s);
        } catch (const boost::system::system_error&) {
            ++cancelled;
        }
    };
    {
        runtime::KeptTask task;
        task.start("long task", rt.main(), longTask);
        task.start("long task", rt.main(), longTask);  // the first is cancelled
        // Exactly one: the replacement must still be sleeping.
        ASSERT_TRUE(pumpUntil([&] { return cancelled == 1; }));
    }  // the second is cancelled
    // Destroying the task only asks for the cancellation; the handler in longTask needs the event
    // loop to run.
    ASSERT_TRUE(pumpUntil([&] { return cancelled == 2; }));

    runtime::KeptTask finished;
    bool ran = false;
    finished.start("short task", rt.main(), [&]() -> awaitable<void> {
        ran = true;
        co_return;
    });
    ASSERT_TRUE(pumpUntil([&] { return ran; }));
    finished.cancel();  // after the end: harmless
    QCoreApplication::processEvents();
}

// A task that ends by an exception says so under its name, kept or detached;
// one ended by its cancellation says nothing.
TEST_F(RuntimeTest, ATaskEndedByAnExceptionIsLoggedByName) {
    // The log is called from the main thread and from the pool.
    std::mutex mutex;
    std::vector<std::string> lines;
    runtime::setTaskFailureLog([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    auto failing = []() -> awaitable<void> {
        co_await runtime::sleepFor(1ms);
        // The line break must come out escaped, so that one failure stays one log line.
        throw std::runtime_error("no route\nforged line");
    };
    runtime::KeptTask kept;
    kept.start("reconnect watcher", rt.main(), failing);
    asio::co_spawn(rt.pool(), failing, runtime::loggedDetached("start sequence"));
    runtime::KeptTask cancelled;
    cancelled.start("idle watcher", rt.main(), []() -> awaitable<void> { co_await runtime::sleepFor(30s); });
    // Lets the idle watcher reach its sleep, so that the cancellation meets a task already under
    // way.
    QCoreApplication::processEvents();
    cancelled.cancel();
    auto count = [&] {
        std::lock_guard lock(mutex);
        return lines.size();
    };
    ASSERT_TRUE(pumpUntil([&] { return count() >= 2; }));
    // The condition is never true, so this pumps for the full 200 ms and gives a wrongly logged
    // third line, from the cancelled task, time to show up.
    pumpUntil([] { return false; }, 200ms);
    // The installed function refers to locals of this test, so it is taken out before they go.
    runtime::setTaskFailureLog({});
    // The two failures come from different threads in no fixed order.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"reconnect watcher ended: no route\\nforged line",
                                               "start sequence ended: no route\\nforged line"}));
}

TEST(RuntimeQuit, StopDoesNotDeadlockWithSuspendedCoroutines) {
    // Held by pointer, like the service below, so that the test chooses when each is destroyed.
    auto rt = std::make_unique<runtime::Runtime>(4);
    runtime::EventStream<int> stream;
    auto service = std::make_unique<runtime::SerialExecutor>(rt->pool());
    auto& serial = *service;
    std::atomic<int> started{0};
    for (int i = 0; i < 20; ++i) {
        asio::co_spawn(serial.executor(),
                       [&]() -> awaitable<void> {
                           ++started;
                           co_await runtime::sleepFor(1h);
                       },
                       asio::detached);
        asio::co_spawn(rt->main(),
                       [&]() -> awaitable<void> {
                           ++started;
                           // Leaves a main-thread coroutine waiting on a strand body that itself
                           // sleeps, so stop() meets a wait that spans both executors.
                           co_await serial.run([&]() -> awaitable<void> { co_await runtime::sleepFor(1h); });
                       },
                       asio::detached);
    }
    asio::co_spawn(serial.executor(), [&]() -> awaitable<void> { co_await stream.next(); }, asio::detached);
    // 20 rounds start two counted coroutines each; the stream's reader is not counted.
    ASSERT_TRUE(pumpUntil([&] { return started == 40; }));

    // The main thread waits here without pumping events, so stop() has to finish without any help
    // from the event loop.
    auto stopping = std::async(std::launch::async, [&] { rt->stop(); });
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    // The stream outlives the runtime, so its parked reader is dropped while the pool still
    // exists.
    stream.dropReader();
    service.reset();  // services go before the pool
    rt.reset();
    QCoreApplication::processEvents();  // nothing queued runs any more
}

// What quitting destroys after the runtime has stopped (here a kept task
// parked on a stream that goes with its service) posts its cancellation to the
// main thread; that must never run once the services are gone.
TEST(RuntimeQuit, MainThreadWorkGivenAfterStopNeverRuns) {
    runtime::Runtime rt(2);
    auto stream = std::make_unique<runtime::EventStream<int>>();
    auto task = std::make_unique<runtime::KeptTask>();
    task->start("stream reader", rt.main(), [&stream]() -> awaitable<void> { co_await stream->next(); });
    // Lets the task start and park on the stream before the runtime stops.
    QCoreApplication::processEvents();

    rt.stop();
    bool ran = false;
    asio::post(rt.main(), [&ran] { ran = true; });
    // The task goes first, while the stream its coroutine refers to still exists. A cancellation
    // run later, by processEvents below, would find that stream destroyed.
    task.reset();
    stream->dropReader();
    stream.reset();
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}
