// The permissions monitor over the real X11 checks (the test's Xvfb display,
// and no display at all), and its polling over a probe the test controls.

#include "core/monitors/PermissionsMonitor.h"
#include "platform/permissions/X11PermissionProbe.h"
#include "support/LoggedLines.h"
#include "support/RunOnMain.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace korvalinth {
namespace {

using namespace std::chrono_literals;
using Status = PermissionsMonitor::Status;
using testing::pumpUntil;

class CountingProbe : public permissions::PermissionProbe {
public:
    bool screenRecording = true;
    bool accessibility = true;
    int passes = 0;  // screen-recording readings

    bool screenRecordingGranted() override {
        ++passes;
        return screenRecording;
    }
    bool accessibilityGranted() override { return accessibility; }
};

TEST(PermissionsMonitorTest, ReadsTheX11ChecksOnceStarted) {
    const struct {
        const char* display;
        const char* sessionType;
        Status expected;
    } cases[] = {
        {"", "x11", Status::granted},            // the test's Xvfb, which has XTest
        {":4095", "x11", Status::denied},        // no display there
        {"", "wayland", Status::denied},         // no X11 capture or input on Wayland
    };
    for (const auto& c : cases) {
        const QByteArray previous = qgetenv("XDG_SESSION_TYPE");
        qputenv("XDG_SESSION_TYPE", c.sessionType);
        permissions::X11PermissionProbe probe(c.display);
        PermissionsMonitor monitor(probe, AppLogger::shared());
        EXPECT_EQ(monitor.screenRecording(), Status::unknown);
        EXPECT_EQ(monitor.accessibility(), Status::unknown);
        monitor.start();
        EXPECT_EQ(monitor.screenRecording(), c.expected) << c.display << " " << c.sessionType;
        EXPECT_EQ(monitor.accessibility(), c.expected) << c.display << " " << c.sessionType;
        monitor.refresh();
        EXPECT_NE(monitor.screenRecording(), Status::unknown);
        qputenv("XDG_SESSION_TYPE", previous);
    }
}

// Why a session can never grant a permission, as the X11 checks find it and
// as the monitor words it for each permission.
TEST(PermissionsMonitorTest, NamesWhatKeepsTheSessionFromGrantingEachPermission) {
    const std::string notX11 = "Screen sharing and remote input need an X11 session";
    const struct {
        const char* display;
        const char* sessionType;
        std::string screenRecordingLimit, accessibilityLimit;
    } cases[] = {
        {"", "x11", "", ""},  // the test's Xvfb, which has XTest
        {":4095", "x11", notX11, notX11},
        {"", "wayland", notX11, notX11},
    };
    for (const auto& c : cases) {
        const QByteArray previous = qgetenv("XDG_SESSION_TYPE");
        qputenv("XDG_SESSION_TYPE", c.sessionType);
        permissions::X11PermissionProbe probe(c.display);
        PermissionsMonitor monitor(probe, AppLogger::shared());
        monitor.start();
        EXPECT_EQ(monitor.screenRecordingLimit(), c.screenRecordingLimit) << c.display << " " << c.sessionType;
        EXPECT_EQ(monitor.accessibilityLimit(), c.accessibilityLimit) << c.display << " " << c.sessionType;
        qputenv("XDG_SESSION_TYPE", previous);
    }

    // An X server without XTest still lets the host capture the screen.
    class NoXTestProbe : public CountingProbe {
        permissions::GrantLimit grantLimit() override { return permissions::GrantLimit::noInputExtension; }
    } noXTest;
    noXTest.accessibility = false;
    PermissionsMonitor monitor(noXTest, AppLogger::shared());
    monitor.refresh();
    EXPECT_EQ(monitor.screenRecordingLimit(), "");
    EXPECT_EQ(monitor.accessibilityLimit(), "Remote input needs an X server with the XTest extension");
}

TEST(PermissionsMonitorTest, RefreshesOnActivationThroughOneObserverAndNotifiesOnlyChanges) {
    CountingProbe probe;
    PermissionsMonitor monitor(probe, AppLogger::shared());
    QSignalSpy screenChanges(&monitor, &PermissionsMonitor::screenRecordingChanged);
    monitor.start();
    monitor.start();
    EXPECT_EQ(probe.passes, 2);
    EXPECT_EQ(screenChanges.count(), 1);

    probe.screenRecording = false;
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(probe.passes, 2);
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(probe.passes, 3);  // one observer, however often start ran
    EXPECT_EQ(monitor.screenRecording(), Status::denied);
    EXPECT_EQ(screenChanges.count(), 2);
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(screenChanges.count(), 2);  // the same reading again
}

TEST(PermissionsMonitorTest, PollingEndsOnceBothAreGrantedOrAfterThirtyPasses) {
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
        PermissionsMonitor monitor(probe, AppLogger::shared(), 2ms);
        monitor.startPolling();
        EXPECT_TRUE(monitor.polling());
        ASSERT_TRUE(pumpUntil([&] { return !monitor.polling(); }, 5s));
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
    // One poll ran on, counting its thirty passes from its own start.
    EXPECT_EQ(probe.passes, before + PermissionsMonitor::maxPollPasses);
}

TEST(PermissionsMonitorTest, PromptsAndSettingsPanesReCheckAndSayWhatThePermissionMeansHere) {
    CountingProbe probe;
    PermissionsMonitor monitor(probe, AppLogger::shared(), 5ms);
    const int accessibilityLines = testing::loggedTimesStartingWith("Accessibility has no settings pane");
    const int screenLines = testing::loggedTimesStartingWith("Screen Recording has no settings pane");
    monitor.requestAccessibility();
    EXPECT_EQ(monitor.accessibility(), Status::granted);
    EXPECT_TRUE(monitor.polling());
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
