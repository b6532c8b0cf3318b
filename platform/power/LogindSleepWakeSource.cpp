/*
 * Turns logind's sleep signal into SleepWakeEvent reports. `start` subscribes first and then asks
 * the bus whether logind is running; a missing bus or failed subscription is reported inside
 * `start`, a missing logind later. A set `onEvent_` marks an active subscription, and `stop`
 * relies on that to know whether to disconnect.
 */
#include "platform/power/LogindSleepWakeSource.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace korvalinth::platform {
namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSignal = QStringLiteral("PrepareForSleep");

}  // namespace

LogindSleepWakeSource::LogindSleepWakeSource(QDBusConnection bus) : bus_(std::move(bus)) {}

LogindSleepWakeSource::~LogindSleepWakeSource() { stop(); }

void LogindSleepWakeSource::start(EventHandler onEvent, UnavailableHandler onUnavailable) {
    if (!bus_.isConnected()) {
        onUnavailable("no system bus");
        return;
    }
    // SLOT matches by text at run time, so renaming the slot or changing its parameter compiles
    // but makes this connect fail.
    if (!bus_.connect(kService, kPath, kInterface, kSignal, this, SLOT(prepareForSleep(bool)))) {
        onUnavailable("cannot watch " + kInterface.toStdString() + "." + kSignal.toStdString());
        return;
    }
    onEvent_ = std::move(onEvent);
    checkLogindPresent(std::move(onUnavailable));
}

void LogindSleepWakeSource::stop() {
    // Deleting the watcher drops an unanswered presence query, so its result cannot be reported
    // after the stop. The QPointer is null once the watcher is gone, which makes a repeated stop
    // harmless.
    delete presenceCheck_.data();
    if (!onEvent_) return;
    onEvent_ = nullptr;
    bus_.disconnect(kService, kPath, kInterface, kSignal, this, SLOT(prepareForSleep(bool)));
}

void LogindSleepWakeSource::prepareForSleep(bool sleeping) {
    if (onEvent_) onEvent_(sleeping ? SleepWakeEvent::willSleep : SleepWakeEvent::didWake);
}

// Asked without blocking: the answer arrives later on the main thread.
void LogindSleepWakeSource::checkLogindPresent(UnavailableHandler onUnavailable) {
    auto query = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                QStringLiteral("/org/freedesktop/DBus"),
                                                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    query << kService;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(query), this);
    presenceCheck_ = watcher;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [watcher, onUnavailable = std::move(onUnavailable)] {
                // Deleted later because the watcher is still emitting the signal that runs this
                // lambda.
                watcher->deleteLater();
                QDBusPendingReply<bool> reply = *watcher;
                if (reply.isError() || !reply.value()) onUnavailable("logind is not running");
            });
}

}  // namespace korvalinth::platform
