#include "core/monitors/PermissionsMonitor.h"

#include "platform/runtime/MainExecutor.h"

#include <QGuiApplication>
#include <QPointer>

#include <algorithm>

namespace korvalinth {

namespace {

constexpr std::chrono::milliseconds settingsPaneDelay{300};

PermissionsMonitor::Status statusOf(std::optional<bool> granted) {
    if (!granted) return PermissionsMonitor::Status::unknown;
    return *granted ? PermissionsMonitor::Status::granted : PermissionsMonitor::Status::denied;
}

}  // namespace

PermissionsMonitor::PermissionsMonitor(permissions::PermissionProbe& probe, AppLogger& logger,
                                       std::chrono::milliseconds pollInterval, std::chrono::milliseconds readLimit)
    : probe_(probe), logger_(logger) {
    pollTimer_.setInterval(pollInterval);
    connect(&pollTimer_, &QTimer::timeout, this, &PermissionsMonitor::pollPass);
    readLimit_.setSingleShot(true);
    readLimit_.setInterval(readLimit);
    connect(&readLimit_, &QTimer::timeout, this, &PermissionsMonitor::readTimedOut);
}

void PermissionsMonitor::start() {
    refresh();
    if (activationObserver_) return;
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        activationObserver_ = connect(application, &QGuiApplication::applicationStateChanged, this,
                                      [this](Qt::ApplicationState state) {
                                          if (state == Qt::ApplicationActive) refresh();
                                      });
    }
}

void PermissionsMonitor::refresh() {
    for (auto permission : {Permission::screenRecording, Permission::accessibility})
        if (std::find(reads_.begin(), reads_.end(), permission) == reads_.end()) reads_.push_back(permission);
    readNext();
}

void PermissionsMonitor::readNext() {
    if (reading_ || reads_.empty()) return;
    const Permission permission = reads_.front();
    reads_.pop_front();
    reading_ = true;
    awaitedRead_ = ++readsStarted_;
    awaitedPermission_ = permission;
    readLimit_.start();
    probeThread_.submit([&probe = probe_, monitor = QPointer(this), read = awaitedRead_, permission] {
        auto granted = permission == Permission::screenRecording ? probe.screenRecordingGranted()
                                                                  : probe.accessibilityGranted();
        runtime::postToMainThread([monitor, read, permission, granted] {
            if (monitor) monitor->readEnded(read, permission, granted);
        });
    });
}

void PermissionsMonitor::readEnded(std::uint64_t read, Permission permission, std::optional<bool> granted) {
    reading_ = false;
    if (read == awaitedRead_) {
        awaitedRead_ = 0;
        readLimit_.stop();
        apply(permission, statusOf(granted));
    }
    readNext();
}

// The probe thread stays taken until the read ends; the reads asked for
// meanwhile wait for it.
void PermissionsMonitor::readTimedOut() {
    if (awaitedRead_ == 0) return;
    awaitedRead_ = 0;
    apply(awaitedPermission_, Status::unknown);
}

void PermissionsMonitor::apply(Permission permission, Status status) {
    if (permission == Permission::screenRecording) setScreenRecording(status);
    else setAccessibility(status);
    if (screenRecording() == Status::granted && accessibility() == Status::granted) pollTimer_.stop();
}

void PermissionsMonitor::requestAccessibility() {
    refresh();
    openSettingsSoon(&PermissionsMonitor::openAccessibilitySettings);
    startPolling();
}

void PermissionsMonitor::openScreenRecordingSettingsSoon() {
    openSettingsSoon(&PermissionsMonitor::openScreenRecordingSettings);
}

void PermissionsMonitor::openSettingsSoon(void (PermissionsMonitor::*open)()) {
    QTimer::singleShot(settingsPaneDelay, this, open);
}

void PermissionsMonitor::openScreenRecordingSettings() {
    refresh();
    logger_.info("Screen Recording has no settings pane on X11: capture works while the X server lets the host "
                 "read the root window",
                 AppLogger::Category::system);
}

void PermissionsMonitor::openAccessibilitySettings() {
    refresh();
    logger_.info("Accessibility has no settings pane on X11: input works while the display has the XTest extension",
                 AppLogger::Category::system);
}

void PermissionsMonitor::startPolling() {
    pollPasses_ = 0;
    pollTimer_.start();
}

void PermissionsMonitor::pollPass() {
    if (reading_ || !reads_.empty()) return;
    ++pollPasses_;
    refresh();
    if (pollPasses_ >= maxPollPasses) pollTimer_.stop();
}

}  // namespace korvalinth
