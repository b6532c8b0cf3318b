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

const std::string notX11Session = "Screen sharing and remote input need an X11 session";
const std::string noInputExtension = "Remote input needs an X server with the XTest extension";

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
    // Keeps a second start from connecting again, which would refresh twice per activation.
    // Without a QGuiApplication nothing is connected, and a later start tries again.
    if (activationObserver_) return;
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        activationObserver_ = connect(application, &QGuiApplication::applicationStateChanged, this,
                                      [this](Qt::ApplicationState state) {
                                          if (state == Qt::ApplicationActive) refresh();
                                      });
    }
}

void PermissionsMonitor::refresh() {
    for (auto which : {Read::screenRecording, Read::accessibility, Read::grantLimit})
        if (std::find(reads_.begin(), reads_.end(), which) == reads_.end()) reads_.push_back(which);
    readNext();
}

void PermissionsMonitor::readNext() {
    if (reading_ || reads_.empty()) return;
    const Read which = reads_.front();
    reads_.pop_front();
    reading_ = true;
    awaitedRead_ = ++readsStarted_;
    awaitedWhich_ = which;
    readLimit_.start();
    probeThread_.submit([&probe = probe_, monitor = QPointer(this), read = awaitedRead_, which] {
        Answer answer;
        switch (which) {
            case Read::screenRecording: answer.granted = probe.screenRecordingGranted(); break;
            case Read::accessibility: answer.granted = probe.accessibilityGranted(); break;
            case Read::grantLimit: answer.limit = probe.grantLimit(); break;
        }
        runtime::postToMainThread([monitor, read, which, answer] {
            if (monitor) monitor->readEnded(read, which, answer);
        });
    });
}

void PermissionsMonitor::readEnded(std::uint64_t read, Read which, Answer answer) {
    reading_ = false;
    if (read == awaitedRead_) {
        awaitedRead_ = 0;
        readLimit_.stop();
        if (which != Read::grantLimit) apply(which, statusOf(answer.granted));
        else if (answer.limit) applyLimit(*answer.limit);
    }
    readNext();
}

// The probe thread stays taken until the read ends; the reads asked for
// meanwhile wait for it. A limit that could not be read stays as it was.
void PermissionsMonitor::readTimedOut() {
    if (awaitedRead_ == 0) return;
    awaitedRead_ = 0;
    if (awaitedWhich_ != Read::grantLimit) apply(awaitedWhich_, Status::unknown);
}

void PermissionsMonitor::apply(Read which, Status status) {
    if (which == Read::screenRecording) setScreenRecording(status);
    else setAccessibility(status);
    if (screenRecording() == Status::granted && accessibility() == Status::granted) pollTimer_.stop();
}

void PermissionsMonitor::applyLimit(permissions::GrantLimit limit) {
    using permissions::GrantLimit;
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
    // Passing this as the context cancels the call if the monitor is destroyed within the delay.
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
    // Resetting the count gives a new request the full number of passes, even when the timer is
    // already running.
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
