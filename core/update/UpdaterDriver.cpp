/*
 * Translates the framework's callbacks into phases of the owning updater and keeps at most one
 * install waiting while the blocking rule says so. A held install is a stored continuation: the
 * install question stores it, and the first unblocked answer from the updater's refresh runs it.
 * The owner is looked up anew in each callback that uses it, and may be absent.
 */
#include "core/update/UpdaterDriver.h"

#include "core/logging/AppLogger.h"
#include "core/update/Updater.h"
#include "platform/runtime/LogText.h"

#include <cmath>

namespace korvalinth {

namespace {
constexpr auto category = AppLogger::Category::system;
}

// Until the set-up installs the real rule, nothing may install.
UpdaterDriver::UpdaterDriver() : installationBlockedProvider_([] { return true; }) {}

void UpdaterDriver::setOwner(Updater* owner) { owner_ = owner; }

// The pointer is kept as a QObject because the header only forward-declares Updater. The downcast
// holds since `setOwner` accepts nothing but an Updater.
Updater* UpdaterDriver::owner() const { return static_cast<Updater*>(owner_.data()); }

void UpdaterDriver::setInstallationBlockedProvider(std::function<bool()> provider) {
    installationBlockedProvider_ = std::move(provider);
}

void UpdaterDriver::setInstallationBlocked(bool blocked) {
    installationBlocked_ = blocked;
    if (blocked || !postponedInstallHandler_) return;
    // The handler is taken out and the flags are cleared before it runs, so a call that comes back
    // here during the resume finds nothing held and cannot run it twice.
    auto resume = std::exchange(postponedInstallHandler_, nullptr);
    hasPostponedInstallation_ = false;
    if (auto* updater = owner()) updater->setInstallationDeferred(false);
    AppLogger::shared().info("Active session ended; resuming the postponed update installation", category);
    resume();
}

bool UpdaterDriver::shouldPostponeInstall(const update::UpdateItem& item, std::function<void()> continueInstall) {
    // The rule is asked afresh, as the stored answer dates from the last refresh and a session may
    // have begun since.
    installationBlocked_ = installationBlockedProvider_();
    if (!installationBlocked_) return false;
    // A handler held before is dropped unused: the framework gives its install up.
    postponedInstallHandler_ = std::move(continueInstall);
    hasPostponedInstallation_ = true;
    if (auto* updater = owner()) {
        updater->setPhase({Updater::Phase::Kind::readyToInstall, {}});
        updater->setInstallationDeferred(true);
    }
    AppLogger::shared().info("Update " + runtime::logText(item.displayVersion) +
                                 " is ready; its installation is postponed until the active session ends",
                             category);
    return true;
}

void UpdaterDriver::willScheduleUpdateCheck(std::chrono::duration<double> delay) {
    const auto seconds = static_cast<long long>(std::trunc(delay.count()));
    AppLogger::shared().debug("Next update check in " + std::to_string(seconds) + "s", category);
}

void UpdaterDriver::willRelaunchApplication() {
    if (auto* updater = owner()) updater->setPhase({Updater::Phase::Kind::readyToInstall, {}});
}

void UpdaterDriver::didFinishUpdateCycle(const std::optional<update::UpdateError>& error) {
    auto* updater = owner();
    if (!error) {
        // Only a phase still at checking falls back to idle. If the cycle already reported
        // noUpdate or available, that result stays on the screen.
        if (updater && updater->phase().kind == Updater::Phase::Kind::checking) updater->setPhase({});
        return;
    }
    // A cancelled cycle returns to idle from any phase, with no warning in the log and no error
    // text.
    if (error->is(update::UpdateError::Code::cancelled)) {
        if (updater) updater->setPhase({});
        return;
    }
    AppLogger::shared().warning("Update error: " + runtime::logText(error->localizedDescription, 512) + " (" + error->domain + " #" +
                                    std::to_string(error->code) + ")",
                                category);
    // The phase carries the description as the framework gave it; the log line above is written
    // even without an owner.
    if (updater) updater->setPhase(Updater::Phase::error(error->localizedDescription));
}

void UpdaterDriver::didFindValidUpdate(const update::UpdateItem& item) {
    if (auto* updater = owner()) updater->setPhase(Updater::Phase::available(item.displayVersion));
}

void UpdaterDriver::didNotFindUpdate() {
    if (auto* updater = owner()) updater->setPhase({Updater::Phase::Kind::noUpdate, {}});
}

void UpdaterDriver::willDownloadUpdate(const update::UpdateItem&) {
    if (auto* updater = owner()) updater->setPhase({Updater::Phase::Kind::downloading, {}});
}

void UpdaterDriver::didDownloadUpdate(const update::UpdateItem&) {
    // Shown once the archive has arrived; `shouldPostponeInstall` sets the same phase again if the
    // install has to wait.
    if (auto* updater = owner()) updater->setPhase({Updater::Phase::Kind::readyToInstall, {}});
}

}  // namespace korvalinth
