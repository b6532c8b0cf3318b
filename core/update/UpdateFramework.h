#pragma once

namespace korvalinth::update {

// The update framework's updater as the application drives it: the switches
// the settings screen sets and the user-initiated check. Main thread.
class FrameworkUpdater {
public:
    virtual ~FrameworkUpdater() = default;

    // Whether a check may start now (none is under way, the install layout allows it).
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdates() = 0;
    virtual void setAutomaticallyChecksForUpdates(bool enabled) = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool enabled) = 0;
};

// The framework's standard updater controller: it owns the framework's
// updater and runs its cycles.
class UpdaterController {
public:
    virtual ~UpdaterController() = default;
    virtual FrameworkUpdater& updater() = 0;
};

}  // namespace korvalinth::update
