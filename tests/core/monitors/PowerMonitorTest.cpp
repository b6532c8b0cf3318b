/*
 * Checks how logind's sleep signals become willSleep and didWake events, using a private system
 * bus on which the test sends the signals itself. The fixture builds a monitor on a given bus, and
 * starts, subscribes and reads on the runtime's main side. One test covers order, late subscribers
 * and restarts; the other covers a bus without logind and a connection that was not made. A
 * restart ends the streams handed out before it, so tests subscribe again after each start.
 */
#include "core/monitors/PowerMonitor.h"
#include "platform/power/LogindSleepWakeSource.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Timing.h"
#include "support/PrivateSystemBus.h"
#include "support/LoggedLines.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

namespace korvalinth {
namespace {

using namespace std::chrono_literals;
using Event = PowerMonitor::Event;
using testing::PrivateSystemBus;

class PowerMonitorTest : public ::testing::Test {
protected:
    std::unique_ptr<PowerMonitor> monitorOn(const QDBusConnection& bus) {
        return std::make_unique<PowerMonitor>(runtime_.pool(), runtime_.main(),
                                              std::make_unique<platform::LogindSleepWakeSource>(bus));
    }

    void start(PowerMonitor& monitor) {
        testing::runOnMain(runtime_, [&] { return monitor.start(); });
    }
    Subscription<Event> subscribe(PowerMonitor& monitor) {
        return testing::runOnMain(runtime_, [&] { return monitor.events(); });
    }

    // The next element; `ended` when the stream ended, `none` when nothing came.
    enum class Next { willSleep, didWake, ended, none };
    // The stream yields an empty value at its end, while a timeout throws. Keeping the two apart
    // lets a test tell a closed stream from a quiet one.
    Next next(Subscription<Event>& stream, std::chrono::milliseconds limit = 5s) {
        try {
            auto value = testing::runOnMain(runtime_, [&]() -> awaitable<std::optional<Event>> {
                co_return co_await runtime::withTimeout(limit, [&] { return stream.next(); });
            });
            if (!value) return Next::ended;
            return *value == Event::willSleep ? Next::willSleep : Next::didWake;
        } catch (const runtime::TimeoutError&) {
            return Next::none;
        }
    }

    // Matches the fixed start of the line, since the reason after it can differ. The count covers
    // the whole log, so callers compare it with an earlier one.
    static int unavailabilityLines() {
        return testing::loggedTimesStartingWith("PowerMonitor: sleep and wake are not observed: ");
    }

    runtime::Runtime runtime_;
};

TEST_F(PowerMonitorTest, LogindSignalsReachEachStreamInOrder) {
    PrivateSystemBus system(true);
    ASSERT_TRUE(system.hasLogind());
    auto monitor = monitorOn(system.bus());
    start(*monitor);
    auto first = subscribe(*monitor);

    // True announces sleep and false a wake. The repeated false must give a second didWake,
    // because events are passed on one by one and not merged by state.
    system.prepareForSleep(true);
    system.prepareForSleep(false);
    system.prepareForSleep(false);
    EXPECT_EQ(next(first), Next::willSleep);
    EXPECT_EQ(next(first), Next::didWake);
    EXPECT_EQ(next(first), Next::didWake);

    auto second = subscribe(*monitor);
    system.prepareForSleep(true);
    EXPECT_EQ(next(first), Next::willSleep);
    EXPECT_EQ(next(second), Next::willSleep) << "earlier events are not replayed";

    start(*monitor);  // a restart ends the earlier streams
    EXPECT_EQ(next(first), Next::ended);
    EXPECT_EQ(next(second), Next::ended);

    auto third = subscribe(*monitor);
    // If the observer from the first start were still attached, this stream would get didWake
    // twice before willSleep.
    system.prepareForSleep(false);
    system.prepareForSleep(true);
    EXPECT_EQ(next(third), Next::didWake);
    EXPECT_EQ(next(third), Next::willSleep);
    EXPECT_EQ(next(third, 500ms), Next::none) << "one observer per signal after the restart";
}

TEST_F(PowerMonitorTest, WithoutLogindSaysSoOnceAndDeliversNothing) {
    PrivateSystemBus withoutLogind(false);
    ASSERT_FALSE(withoutLogind.hasLogind());
    // No bus listens at this path, so the connection fails, but Qt keeps it under its name until
    // it is disconnected at the end of the test.
    auto noBus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/korvalinth-bus"),
                                               QStringLiteral("test-no-bus"));
    ASSERT_FALSE(noBus.isConnected());

    for (const auto* bus : std::vector<const QDBusConnection*>{&withoutLogind.bus(), &noBus}) {
        const int before = unavailabilityLines();
        auto monitor = monitorOn(*bus);
        start(*monitor);
        auto stream = subscribe(*monitor);
        start(*monitor);
        // The second start ended the first stream, so a new one is needed: the old one would read
        // as ended, not as none.
        stream = subscribe(*monitor);
        EXPECT_TRUE(testing::pumpUntil([&] { return unavailabilityLines() > before; }, 5s));
        EXPECT_EQ(next(stream, 500ms), Next::none);
        // Two starts of one monitor give one line. Checked after the 500 ms wait, so a late second
        // line would be counted.
        EXPECT_EQ(unavailabilityLines(), before + 1);
    }
    QDBusConnection::disconnectFromBus(noBus.name());
}

}  // namespace
}  // namespace korvalinth
