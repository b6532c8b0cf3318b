#pragma once

// An update framework whose cycles the test plays: it records what the
// application asks of it and hands the delegates to the test.

#include "core/update/UpdateFramework.h"

#include <memory>

namespace korvalinth::testing {

class ScriptedFramework final : public update::UpdaterController, public update::FrameworkUpdater {
public:
    ScriptedFramework(update::UpdaterDelegate& delegate, update::UserDriverDelegate& userDriver)
        : delegate(delegate), userDriver(userDriver) {}

    update::FrameworkUpdater& updater() override { return *this; }
    void launchConfirmed() override { ++launchConfirmations; }
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdates() override { ++userChecks; }
    void setAutomaticallyChecksForUpdates(bool enabled) override { automaticChecks = enabled; }
    void setAutomaticallyDownloadsUpdates(bool enabled) override { automaticDownloads = enabled; }

    update::UpdaterDelegate& delegate;
    update::UserDriverDelegate& userDriver;
    bool canCheck = true;
    int userChecks = 0;
    int launchConfirmations = 0;
    std::optional<bool> automaticChecks;
    std::optional<bool> automaticDownloads;
};

}  // namespace korvalinth::testing
