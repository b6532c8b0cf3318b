#include "core/monitors/PermissionsMonitor.h"

#include <QGuiApplication>

namespace korvalinth {

namespace {

constexpr std::chrono::milliseconds settingsPaneDelay{300};

PermissionsMonitor::Status statusOf(bool granted) {
    return granted ? PermissionsMonitor::Status::granted : PermissionsMonitor::Status::denied;
}

const std::string notX11Session = "Screen sharing and remote input need an X11 session";
const std::string noInputExtension = "Remote input needs an X server with the XTest extension";

}  // namespace

PermissionsMonitor::PermissionsMonitor(permissions::PermissionProbe& probe, AppLogger& logger,
                                       std::chrono::milliseconds pollInterval)
    : probe_(probe), logger_(logger) {
    pollTimer_.setInterval(pollInterval);
    connect(&pollTimer_, &QTimer::timeout, this, &PermissionsMonitor::pollPass);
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
    setScreenRecording(statusOf(probe_.screenRecordingGranted()));
    setAccessibility(statusOf(probe_.accessibilityGranted()));
    using permissions::GrantLimit;
    const GrantLimit limit = probe_.grantLimit();
    setScreenRecordingLimit(limit == GrantLimit::notX11Session ? notX11Session : std::string());
    setAccessibilityLimit(limit == GrantLimit::notX11Session      ? notX11Session
                          : limit == GrantLimit::noInputExtension ? noInputExtension
                                                                  : std::string());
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
    ++pollPasses_;
    refresh();
    if ((screenRecording() == Status::granted && accessibility() == Status::granted) || pollPasses_ >= maxPollPasses)
        pollTimer_.stop();
}

}  // namespace korvalinth
