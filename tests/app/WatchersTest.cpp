/*
 * Feeds prepared event streams to the network and wake watchers and checks when, and in what
 * order, they ask for a reconnect. The callbacks write into one shared log, which each test
 * compares with the expected lines. A watcher runs until its stream is finished, so each stream is
 * finished beforehand or, in one test, from inside a reconnect. The wait before a wake reconnect
 * is passed in, so no test spends the real two seconds.
 */
#include "app/Watchers.h"

#include "platform/runtime/EventStream.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

using namespace korvalinth;
using namespace std::chrono_literals;
using korvalinth::testing::runOnMain;
using platform::SleepWakeEvent;

namespace {

class WatcherTest : public ::testing::Test {
protected:
    // The callback holds a pointer to the fixture and must not outlive it.
    Reconnect recorder() {
        return [this](std::string reason) -> awaitable<void> {
            log.push_back("reconnect: " + reason);
            co_return;
        };
    }

    runtime::Runtime rt{2};
    std::vector<std::string> log;
};

}  // namespace

TEST_F(WatcherTest, OnlyAChangeFromOfflineToOnlineReconnects) {
    struct Case {
        std::vector<bool> values;
        int reconnects;
    };
    // A true counts when the value before it was false. In the last case that holds for the third
    // and sixth values, giving 2; a first true has nothing before it and gives 0.
    const std::vector<Case> cases = {
        {{true}, 0},
        {{false, true}, 1},
        {{true, false, true}, 1},
        {{true, true}, 0},
        {{false, false, true, true, false, true}, 2},
    };
    for (const auto& c : cases) {
        log.clear();
        runtime::EventStream<bool> online;
        for (bool v : c.values) online.push(v);
        online.finish();  // the watcher ends with its stream
        runOnMain(rt, [&]() -> awaitable<void> { co_await watchNetworkRestore(online, recorder()); });
        EXPECT_EQ(static_cast<int>(log.size()), c.reconnects);
        for (const auto& line : log) EXPECT_EQ(line, "reconnect: network restored");
    }
}

TEST_F(WatcherTest, ValuesArrivingDuringAReconnectAreHandledAfterItInOrder) {
    runtime::EventStream<bool> online;
    online.push(false);
    online.push(true);
    Reconnect slow = [&](std::string reason) -> awaitable<void> {
        log.push_back("begin " + reason);
        // The log holds one line in the first call and three in the second. The first call thus
        // queues another offline-online change and sleeps, leaving time for an overlapping
        // reconnect to show in the log; the second ends the stream.
        if (log.size() == 1) {
            online.push(false);
            online.push(true);
            co_await runtime::sleepFor(20ms);
        } else {
            online.finish();
        }
        log.push_back("end");
    };
    runOnMain(rt, [&]() -> awaitable<void> { co_await watchNetworkRestore(online, slow); });
    EXPECT_EQ(log, (std::vector<std::string>{"begin network restored", "end", "begin network restored", "end"}));
}

TEST_F(WatcherTest, EachWakeWaitsTwoSecondsThenReconnectsOneAfterAnother) {
    runtime::EventStream<SleepWakeEvent> events;
    for (auto e : {SleepWakeEvent::willSleep, SleepWakeEvent::didWake, SleepWakeEvent::didWake,
                   SleepWakeEvent::willSleep}) {
        events.push(e);
    }
    events.finish();
    Wait wait = [&](std::chrono::steady_clock::duration d) -> awaitable<void> {
        log.push_back("wait " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
        co_return;
    };
    runOnMain(rt, [&]() -> awaitable<void> { co_await watchSystemWake(events, recorder(), wait); });
    EXPECT_EQ(log, (std::vector<std::string>{"wait 2000", "reconnect: system woke up", "wait 2000",
                                             "reconnect: system woke up"}));
}

TEST_F(WatcherTest, ACancelledWaitStillReconnectsAndSleepAloneDoesNothing) {
    runtime::EventStream<SleepWakeEvent> events;
    events.push(SleepWakeEvent::willSleep);
    events.push(SleepWakeEvent::didWake);
    events.finish();
    Wait cancelled = [](std::chrono::steady_clock::duration) -> awaitable<void> {
        throw boost::system::system_error(asio::error::operation_aborted);
        // Makes the lambda a coroutine, so the exception comes out where the wait is awaited, as
        // with a cancelled timer, and not at the call itself.
        co_return;
    };
    runOnMain(rt, [&]() -> awaitable<void> { co_await watchSystemWake(events, recorder(), cancelled); });
    EXPECT_EQ(log, (std::vector<std::string>{"reconnect: system woke up"}));
}
