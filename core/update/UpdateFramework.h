#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvalinth::update {

// One update the feed offers.
struct UpdateItem {
    std::string version;         // compared numerically, component by component
    std::string build;           // likewise, when the versions are equal
    std::string displayVersion;  // what the user is shown
    std::optional<std::string> minimumSystemVersion;
    std::string url;             // the archive
    std::uint64_t length = 0;    // the archive's size in bytes
    std::string signature;       // Ed25519 over the archive, base64

    bool operator==(const UpdateItem&) const = default;
};

// How an update cycle failed.
struct UpdateError {
    static constexpr const char* frameworkDomain = "KorvalinthUpdateErrorDomain";
    enum class Code {
        // The cycle was given up without a fault (a newer install replaced
        // it, the host quits): no error for the user.
        cancelled = 1,
        notConfigured,
        feedUnavailable,
        feedInvalid,
        downloadFailed,
        signatureInvalid,
        archiveInvalid,
        installFailed,
        // Anything else that ended a cycle (a file system error, no memory).
        failed,
    };

    std::string domain;
    int code = 0;
    std::string localizedDescription;

    static UpdateError of(Code code, std::string description) {
        return {frameworkDomain, static_cast<int>(code), std::move(description)};
    }
    bool is(Code expected) const { return domain == frameworkDomain && code == static_cast<int>(expected); }
};

// What the framework tells the application during its cycles, and the one
// question it asks. Called on the main thread.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;

    // The update is downloaded, verified and unpacked: true holds the install
    // until `continueInstall` is called (dropping it unused gives the install
    // up); false installs and relaunches at once.
    virtual bool shouldPostponeInstall(const UpdateItem& item, std::function<void()> continueInstall) = 0;
    virtual void willScheduleUpdateCheck(std::chrono::duration<double> delay) = 0;
    virtual void willRelaunchApplication() = 0;
    virtual void didFinishUpdateCycle(const std::optional<UpdateError>& error) = 0;
    virtual void didFindValidUpdate(const UpdateItem& item) = 0;
    virtual void didNotFindUpdate() = 0;
    virtual void willDownloadUpdate(const UpdateItem& item) = 0;
    virtual void didDownloadUpdate(const UpdateItem& item) = 0;
};

// What the framework asks about the way the application presents updates.
class UserDriverDelegate {
public:
    virtual ~UserDriverDelegate() = default;
    // Scheduled updates may be offered quietly (no window of their own).
    virtual bool supportsGentleScheduledUpdateReminders() const = 0;
};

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
    // This launch runs well: what an earlier install kept for going back may go.
    virtual void launchConfirmed() = 0;
};

// Makes the standard controller with the given delegates and starts its updater.
using ControllerFactory =
    std::function<std::shared_ptr<UpdaterController>(UpdaterDelegate& updater, UserDriverDelegate& userDriver)>;

}  // namespace korvalinth::update
