#pragma once

#include "core/logging/AppLogger.h"
#include "core/state/StateProperty.h"
#include "platform/permissions/PermissionProbe.h"
#include "platform/runtime/WorkerThread.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace korvalinth {

// Whether the desktop lets the host capture the screen (Screen Recording) and
// post input (Accessibility), refreshed whenever the application becomes
// active and, after a request, polled until both are granted. Main thread.
// The probe's reads run on a thread of their own, one at a time; a read that
// has not answered within `readLimit` leaves its status unknown, and its late
// answer is dropped. In QML each status reads as its case name ("granted").
class PermissionsMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant screenRecording READ screenRecordingForQml NOTIFY screenRecordingChanged)
    Q_PROPERTY(QVariant accessibility READ accessibilityForQml NOTIFY accessibilityChanged)
    // Why this session can never grant the permission, in one line; empty
    // while granting is up to the user.
    Q_PROPERTY(QVariant screenRecordingLimit READ screenRecordingLimitForQml NOTIFY screenRecordingLimitChanged)
    Q_PROPERTY(QVariant accessibilityLimit READ accessibilityLimitForQml NOTIFY accessibilityLimitChanged)

public:
    enum class Status { granted, denied, unknown };
    Q_ENUM(Status)

    static constexpr int maxPollPasses = 30;

    PermissionsMonitor(permissions::PermissionProbe& probe, AppLogger& logger,
                       std::chrono::milliseconds pollInterval = std::chrono::seconds(2),
                       std::chrono::milliseconds readLimit = std::chrono::seconds(2));

    // Refreshes both statuses and from then on refreshes them whenever the
    // application becomes active. A later call only refreshes.
    Q_INVOKABLE void start();
    // Reads both statuses from the desktop now (each once the read before it
    // has ended); returns at once.
    Q_INVOKABLE void refresh();
    // The desktop has no prompt and no settings pane for these: each re-checks
    // and logs what the permission means here. Asking for Accessibility also
    // starts polling.
    Q_INVOKABLE void requestAccessibility();
    Q_INVOKABLE void openScreenRecordingSettingsSoon();
    Q_INVOKABLE void openScreenRecordingSettings();
    Q_INVOKABLE void openAccessibilitySettings();
    // Refreshes every poll interval, at most 30 times, ending early once both
    // are granted; replaces a poll already under way. A pass comes only once
    // the reads of the one before have ended.
    Q_INVOKABLE void startPolling();

    bool polling() const noexcept { return pollTimer_.isActive(); }

    KORVALINTH_STATE_PROPERTY(Status, screenRecording, ScreenRecording, Status::unknown);
    KORVALINTH_STATE_PROPERTY(Status, accessibility, Accessibility, Status::unknown);
    KORVALINTH_STATE_PROPERTY(std::string, screenRecordingLimit, ScreenRecordingLimit);
    KORVALINTH_STATE_PROPERTY(std::string, accessibilityLimit, AccessibilityLimit);

Q_SIGNALS:
    void screenRecordingChanged();
    void accessibilityChanged();
    void screenRecordingLimitChanged();
    void accessibilityLimitChanged();

private:
    // What one read on the probe thread asks the desktop.
    enum class Read { screenRecording, accessibility, grantLimit };
    struct Answer {
        std::optional<bool> granted;                     // screenRecording, accessibility
        std::optional<permissions::GrantLimit> limit;    // grantLimit
    };

    void pollPass();
    void openSettingsSoon(void (PermissionsMonitor::*open)());
    void readNext();
    void readEnded(std::uint64_t read, Read which, Answer answer);
    void readTimedOut();
    void apply(Read which, Status status);
    void applyLimit(permissions::GrantLimit limit);

    permissions::PermissionProbe& probe_;
    AppLogger& logger_;
    QMetaObject::Connection activationObserver_;
    QTimer pollTimer_;
    int pollPasses_ = 0;
    std::deque<Read> reads_;              // waiting to be read, each at most once
    bool reading_ = false;                // a read runs on the probe thread
    std::uint64_t readsStarted_ = 0;
    std::uint64_t awaitedRead_ = 0;      // the read whose answer still counts; 0: none
    Read awaitedWhich_ = Read::screenRecording;
    QTimer readLimit_;
    runtime::WorkerThread probeThread_{"permissions"};  // last: joined before the rest goes
};

}  // namespace korvalinth
