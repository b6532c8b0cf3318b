#pragma once

#include "core/logging/AppLogger.h"
#include "core/settings/SettingsState.h"
#include "core/state/IdentityState.h"
#include "core/state/RoomState.h"
#include "core/state/SocketState.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Runtime.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace korvalinth {

// Renews the Access Code every "settings.passwordRotationMinutes" minutes,
// counted from the code's last change (a renewal from the device screen
// counts too), by the wall clock, so that the count goes on across restarts; a
// last change later than now (the clock was set back) counts from now. It waits while a remote session is current and rotates as
// soon as the session ends when the time has come meanwhile; it waits while
// signalling is down or the device has no code yet. One rotation at a time; a
// failed one is tried again a minute later. Main thread.
class AccessCodeRotation : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<Date()>;
    using Rotate = std::function<awaitable<void>()>;
    using LastChange = std::function<std::optional<Date>()>;

    struct Collaborators {
        runtime::MainExecutor main;
        SettingsState& settings;
        RoomState& room;
        SocketState& socket;
        IdentityState& identity;
        AppLogger& logger;
        Rotate rotate;          // the identity coordinator's rotation
        LastChange lastChange;  // the stored time of the code's last change
        Clock clock = [] { return std::chrono::system_clock::now(); };
    };

    static constexpr std::chrono::seconds retryAfterFailure{60};

    explicit AccessCodeRotation(Collaborators collaborators,
                                std::chrono::milliseconds checkInterval = std::chrono::seconds(15));

    // The count starts from the code's last change; from then on the time is
    // checked at every check interval and whenever a session ends.
    void start();
    // Rotates now when the time has come and nothing holds it back.
    void check();

    bool rotating() const noexcept { return rotating_; }

private:
    std::chrono::system_clock::duration interval() const;
    Date lastChange() const;

    Collaborators c_;
    QTimer timer_;
    Date countFrom_;
    bool rotating_ = false;
};

}  // namespace korvalinth
