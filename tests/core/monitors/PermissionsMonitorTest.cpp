// The permissions monitor over the real X11 checks (the test's Xvfb display,
// no display at all, displays of the test's own that never answer or refuse
// every read), and its reads and polling over probes the test controls.

#include "core/monitors/MainLoopWatchdog.h"
#include "core/monitors/PermissionsMonitor.h"
#include "platform/capture/X11DisplayCapture.h"
#include "platform/permissions/X11PermissionProbe.h"
#include "support/FakeXDisplay.h"
#include "support/LoggedLines.h"
#include "support/RunOnMain.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

// Xlib's process-wide error handler, declared here: Xlib's header defines
// macros (None, Status) that clash with the names of this test.
extern "C" {
using XErrorHandler = int (*)(void* display, void* event);
XErrorHandler XSetErrorHandler(XErrorHandler handler);
}

namespace korvalinth {
namespace {

using namespace std::chrono_literals;
using Status = PermissionsMonitor::Status;
using testing::FakeXDisplay;
using testing::pumpUntil;

class CountingProbe : public permissions::PermissionProbe {
public:
    std::atomic<bool> screenRecording = true;
    std::atomic<bool> accessibility = true;
    std::atomic<int> passes = 0;  // screen-recording readings

    std::optional<bool> screenRecordingGranted() override {
        ++passes;
        return screenRecording.load();
    }
    std::optional<bool> accessibilityGranted() override { return accessibility.load(); }
};

// Its screen-recording read waits until the test lets it answer.
class HeldProbe : public permissions::PermissionProbe {
public:
    std::optional<bool> screenRecordingGranted() override {
        std::unique_lock lock(mutex_);
        ++reads_;
        wake_.wait(lock, [this] { return released_; });
        released_ = false;
        return true;
    }
    std::optional<bool> accessibilityGranted() override { return true; }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        wake_.notify_all();
    }
    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    int reads_ = 0;
};

bool bothAre(const PermissionsMonitor& monitor, Status status) {
    return monitor.screenRecording() == status && monitor.accessibility() == status;
}

TEST(PermissionsMonitorTest, ReadsTheX11ChecksOnceStarted) {
    FakeXDisplay refusing(4093, FakeXDisplay::Mode::refusing);
    const struct {
        std::string display;
        const char* sessionType;
        Status expected;
        permissions::GrantLimit limit;
    } cases[] = {
        {"", "x11", Status::granted, permissions::GrantLimit::none},  // the test's Xvfb, which has XTest
        {":4095", "x11", Status::denied, permissions::GrantLimit::notX11Session},   // no display there
        {"", "wayland", Status::denied, permissions::GrantLimit::notX11Session},    // no X11 capture or input
        {refusing.name(), "x11", Status::denied, permissions::GrantLimit::noInputExtension},  // nothing readable
    };
    for (const auto& c : cases) {
        const QByteArray previous = qgetenv("XDG_SESSION_TYPE");
        qputenv("XDG_SESSION_TYPE", c.sessionType);
        permissions::X11PermissionProbe probe(c.display);
        PermissionsMonitor monitor(probe, AppLogger::shared());
        EXPECT_TRUE(bothAre(monitor, Status::unknown));
        monitor.start();
        EXPECT_TRUE(pumpUntil([&] { return bothAre(monitor, c.expected); }, 5s)) << c.display << " " << c.sessionType;
        EXPECT_EQ(probe.grantLimit(), c.limit) << c.display << " " << c.sessionType;
        qputenv("XDG_SESSION_TYPE", previous);
    }
}

// A display that takes the connection and never answers its set-up holds
// neither the main thread nor the permission: it reads unknown within the
// limit, and granted once the display is the real one again.
TEST(PermissionsMonitorTest, ADisplayThatNeverAnswersLeavesTheMainThreadFreeAndReadsUnknown) {
    FakeXDisplay display(4094, FakeXDisplay::Mode::relay);
    permissions::X11PermissionProbe probe(display.name(), 1s);
    PermissionsMonitor monitor(probe, AppLogger::shared(), 2s, 1s);
    MainLoopWatchdog watchdog(AppLogger::shared(), 500ms);
    monitor.start();
    ASSERT_TRUE(pumpUntil([&] { return bothAre(monitor, Status::granted); }, 5s));

    display.setMode(FakeXDisplay::Mode::silent);
    monitor.refresh();
    // Each read waits its second, one after the other.
    EXPECT_TRUE(pumpUntil([&] { return bothAre(monitor, Status::unknown); }, 3500ms));
    EXPECT_EQ(watchdog.blockedTimes(), 0) << "the main thread waited on the display";

    display.setMode(FakeXDisplay::Mode::relay);
    monitor.refresh();
    EXPECT_TRUE(pumpUntil([&] { return bothAre(monitor, Status::granted); }, 5s));
    EXPECT_EQ(watchdog.blockedTimes(), 0);
}

// A read that answers after its limit leaves the status unknown; its answer
// is dropped, and the next refresh reads again.
TEST(PermissionsMonitorTest, ALateAnswerIsDroppedAndTheNextRefreshReadsAgain) {
    HeldProbe probe;
    PermissionsMonitor monitor(probe, AppLogger::shared(), 2s, 100ms);
    QSignalSpy screenChanges(&monitor, &PermissionsMonitor::screenRecordingChanged);
    monitor.refresh();
    monitor.refresh();  // one read at a time: this one waits for the first
    QTest::qWait(300);
    EXPECT_EQ(monitor.screenRecording(), Status::unknown);
    EXPECT_EQ(monitor.accessibility(), Status::unknown);  // not read while the probe is held
    EXPECT_EQ(probe.reads(), 1);

    probe.release();  // late: dropped
    ASSERT_TRUE(pumpUntil([&] { return probe.reads() == 2; }, 3s));
    EXPECT_EQ(monitor.screenRecording(), Status::unknown);
    EXPECT_EQ(screenChanges.count(), 0);
    probe.release();  // in time
    ASSERT_TRUE(pumpUntil([&] { return bothAre(monitor, Status::granted); }, 3s));
    QTest::qWait(200);
    EXPECT_EQ(screenChanges.count(), 1);
}

// Captures and probes meet refused requests at the same time, from several
// threads: none ends the process or touches Xlib's process-wide error
// handler, and each reads the display as refused.
TEST(PermissionsMonitorTest, RefusedReadsOfCaptureAndProbeAtOnceEndNothing) {
    FakeXDisplay display(4092, FakeXDisplay::Mode::refusing);
    permissions::X11PermissionProbe probe(display.name());
    PermissionsMonitor monitor(probe, AppLogger::shared(), 1ms);
    constexpr XErrorHandler ours = [](void*, void*) { return 0; };
    const XErrorHandler before = XSetErrorHandler(ours);
    std::atomic<bool> reading = true;
    std::atomic<int> replaced = 0;
    std::thread handlerWatch([&] {
        while (reading)
            if (XSetErrorHandler(ours) != ours) ++replaced;
    });

    constexpr int threads = 4, reads = 100;
    std::atomic<int> unreadable = 0, denied = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&] {
            capture::X11DisplayCapturer capturer(display.name());
            for (int i = 0; i < reads; ++i)
                if (std::holds_alternative<capture::DisplayProblem>(capturer.primaryDisplay())) ++unreadable;
        });
        readers.emplace_back([&] {
            for (int i = 0; i < reads; ++i)
                if (probe.screenRecordingGranted() == false) ++denied;
        });
    }
    monitor.startPolling();
    ASSERT_TRUE(pumpUntil([&] { return !monitor.polling(); }, 30s));
    for (auto& reader : readers) reader.join();
    reading = false;
    handlerWatch.join();
    XSetErrorHandler(before);

    EXPECT_EQ(replaced, 0) << "the process-wide error handler was swapped";
    EXPECT_EQ(unreadable, threads * reads);
    EXPECT_EQ(denied, threads * reads);
    EXPECT_TRUE(pumpUntil([&] { return bothAre(monitor, Status::denied); }, 5s));
}

// How the monitor words what keeps a session from granting each permission.
TEST(PermissionsMonitorTest, NamesWhatKeepsTheSessionFromGrantingEachPermission) {
    const std::string notX11 = "Screen sharing and remote input need an X11 session";
    const std::string noXTest = "Remote input needs an X server with the XTest extension";
    class LimitedProbe : public CountingProbe {
    public:
        std::optional<permissions::GrantLimit> limit;
        std::optional<permissions::GrantLimit> grantLimit() override { return limit; }
    };
    const struct {
        permissions::GrantLimit limit;
        std::string screenRecordingLimit, accessibilityLimit;
    } cases[] = {
        {permissions::GrantLimit::notX11Session, notX11, notX11},
        {permissions::GrantLimit::noInputExtension, "", noXTest},  // the screen can still be captured
    };
    for (const auto& c : cases) {
        LimitedProbe probe;
        probe.limit = c.limit;
        PermissionsMonitor monitor(probe, AppLogger::shared());
        monitor.refresh();
        EXPECT_TRUE(pumpUntil([&] { return monitor.accessibilityLimit() == c.accessibilityLimit; }, 5s));
        EXPECT_EQ(monitor.screenRecordingLimit(), c.screenRecordingLimit);

        // A limit that could not be read leaves the last one standing; one that is gone clears it.
        probe.limit = std::nullopt;
        monitor.refresh();
        probe.limit = permissions::GrantLimit::none;
        monitor.refresh();
        EXPECT_TRUE(pumpUntil([&] { return monitor.accessibilityLimit().empty(); }, 5s));
        EXPECT_EQ(monitor.screenRecordingLimit(), "");
    }
}

TEST(PermissionsMonitorTest, RefreshesOnActivationThroughOneObserverAndNotifiesOnlyChanges) {
    CountingProbe probe;
    PermissionsMonitor monitor(probe, AppLogger::shared());
    QSignalSpy screenChanges(&monitor, &PermissionsMonitor::screenRecordingChanged);
    monitor.start();
    monitor.start();
    ASSERT_TRUE(pumpUntil([&] { return probe.passes == 2 && bothAre(monitor, Status::granted); }, 3s));
    EXPECT_EQ(screenChanges.count(), 1);

    probe.screenRecording = false;
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    QTest::qWait(50);
    EXPECT_EQ(probe.passes, 2);
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(pumpUntil([&] { return monitor.screenRecording() == Status::denied; }, 3s));
    QTest::qWait(50);
    EXPECT_EQ(probe.passes, 3);  // one observer, however often start ran
    EXPECT_EQ(screenChanges.count(), 2);
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(pumpUntil([&] { return probe.passes == 4; }, 3s));
    QTest::qWait(50);
    EXPECT_EQ(screenChanges.count(), 2);  // the same reading again
}

TEST(PermissionsMonitorTest, PollingEndsOnceBothAreGrantedOrAfterThirtyPasses) {
    // The last column is the number of passes expected: one when the first pass finds both
    // granted, the maximum when either stays denied.
    const struct {
        bool screenRecording, accessibility;
        int passes;
    } cases[] = {
        {true, true, 1},
        {true, false, PermissionsMonitor::maxPollPasses},
        {false, true, PermissionsMonitor::maxPollPasses},
    };
    for (const auto& c : cases) {
        CountingProbe probe;
        probe.screenRecording = c.screenRecording;
        probe.accessibility = c.accessibility;
        // At 2 ms apart even thirty passes take roughly 60 ms, far below the 5 s limit.
        PermissionsMonitor monitor(probe, AppLogger::shared(), 2ms);
        monitor.startPolling();
        // Holds even when both are granted, so the poll must not finish inside startPolling().
        EXPECT_TRUE(monitor.polling());
        ASSERT_TRUE(pumpUntil([&] { return !monitor.polling(); }, 5s));
        // About fifteen more intervals go by, enough for a timer that was left running to push the
        // count too high.
        QTest::qWait(30);
        EXPECT_EQ(probe.passes, c.passes);
    }
}

TEST(PermissionsMonitorTest, ANewPollReplacesTheRunningOne) {
    CountingProbe probe;
    probe.accessibility = false;
    PermissionsMonitor monitor(probe, AppLogger::shared(), 5ms);
    monitor.startPolling();
    ASSERT_TRUE(pumpUntil([&] { return probe.passes >= 10; }, 5s));
    const int before = probe.passes;
    monitor.startPolling();
    ASSERT_TRUE(pumpUntil([&] { return !monitor.polling(); }, 5s));
    QTest::qWait(30);
    // One poll ran on, counting its thirty passes from its own start (a read
    // of the first may have been on its way when it was replaced).
    EXPECT_GE(probe.passes, before + PermissionsMonitor::maxPollPasses);
    EXPECT_LE(probe.passes, before + PermissionsMonitor::maxPollPasses + 1);
}

TEST(PermissionsMonitorTest, PromptsAndSettingsPanesReCheckAndSayWhatThePermissionMeansHere) {
    CountingProbe probe;
    PermissionsMonitor monitor(probe, AppLogger::shared(), 5ms);
    const int accessibilityLines = testing::loggedTimesStartingWith("Accessibility has no settings pane");
    const int screenLines = testing::loggedTimesStartingWith("Screen Recording has no settings pane");
    monitor.requestAccessibility();
    EXPECT_TRUE(monitor.polling());
    EXPECT_TRUE(pumpUntil([&] { return monitor.accessibility() == Status::granted; }, 3s));
    monitor.openScreenRecordingSettingsSoon();
    EXPECT_TRUE(pumpUntil(
        [&] {
            return testing::loggedTimesStartingWith("Accessibility has no settings pane") == accessibilityLines + 1 &&
                   testing::loggedTimesStartingWith("Screen Recording has no settings pane") == screenLines + 1;
        },
        3s));
}

}  // namespace
}  // namespace korvalinth
