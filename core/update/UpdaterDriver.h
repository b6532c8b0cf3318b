#pragma once

#include "core/update/UpdateFramework.h"

#include <QPointer>

#include <functional>

namespace korvalinth {

class Updater;

// Receives the framework's callbacks, turns them into the updater's phase and
// holds an install back while a remote session or a file transfer is in
// progress. Main thread.
class UpdaterDriver final : public update::UpdaterDelegate, public update::UserDriverDelegate {
public:
    UpdaterDriver();

    void setOwner(Updater* owner);
    void setInstallationBlockedProvider(std::function<bool()> provider);

    bool hasPostponedInstallation() const noexcept { return hasPostponedInstallation_; }
    bool installationBlocked() const noexcept { return installationBlocked_; }

    // The latest answer of the blocking rule; false resumes a held install.
    void setInstallationBlocked(bool blocked);

    bool shouldPostponeInstall(const update::UpdateItem& item, std::function<void()> continueInstall) override;
    void willScheduleUpdateCheck(std::chrono::duration<double> delay) override;
    void willRelaunchApplication() override;
    void didFinishUpdateCycle(const std::optional<update::UpdateError>& error) override;
    void didFindValidUpdate(const update::UpdateItem& item) override;
    void didNotFindUpdate() override;
    void willDownloadUpdate(const update::UpdateItem& item) override;
    void didDownloadUpdate(const update::UpdateItem& item) override;
    bool supportsGentleScheduledUpdateReminders() const override { return true; }

private:
    Updater* owner() const;

    QPointer<QObject> owner_;
    bool hasPostponedInstallation_ = false;
    bool installationBlocked_ = false;
    std::function<void()> postponedInstallHandler_;
    std::function<bool()> installationBlockedProvider_;
};

}  // namespace korvalinth
