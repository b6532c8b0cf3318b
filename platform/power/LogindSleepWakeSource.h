#pragma once

#include "platform/power/SleepWakeSource.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>

class QDBusPendingCallWatcher;

namespace korvalinth::platform {

// logind's PrepareForSleep signal on the system bus: true before the system
// sleeps, false after it has woken. Only the owner of logind's bus name is
// heard, so no other bus client can fake a wake-up.
class LogindSleepWakeSource final : public QObject, public SleepWakeSource {
    Q_OBJECT

public:
    explicit LogindSleepWakeSource(QDBusConnection bus = QDBusConnection::systemBus());
    ~LogindSleepWakeSource() override;

    void start(EventHandler onEvent, UnavailableHandler onUnavailable) override;
    void stop() override;

private Q_SLOTS:
    void prepareForSleep(bool sleeping);

private:
    void checkLogindPresent(UnavailableHandler onUnavailable);

    QDBusConnection bus_;
    EventHandler onEvent_;
    QPointer<QDBusPendingCallWatcher> presenceCheck_;
};

}  // namespace korvalinth::platform
