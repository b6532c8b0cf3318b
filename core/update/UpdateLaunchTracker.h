#pragma once

#include "core/update/AppBundle.h"
#include "platform/defaults/UserDefaults.h"

#include <memory>
#include <optional>
#include <string>

namespace korvalinth {

struct AppLaunchVersion {
    std::string version;
    std::string build;

    bool operator==(const AppLaunchVersion&) const = default;
    // "1.4.2 (57)"
    std::string text() const { return version + " (" + build + ")"; }
};

struct UpdateLaunchConfirmation {
    std::optional<AppLaunchVersion> previous;
    AppLaunchVersion current;

    bool isUpdate() const { return previous && *previous != current; }
};

// Records the version of every launch and tells, in the log, when a launch is
// the first one after an update. Main thread.
class UpdateLaunchTracker {
public:
    static constexpr const char* versionKey = "updates.lastConfirmedLaunch.version";
    static constexpr const char* buildKey = "updates.lastConfirmedLaunch.build";

    explicit UpdateLaunchTracker(UserDefaults& defaults) : defaults_(&defaults) {}
    // A tracker on the standard user-defaults store, which it holds itself.
    static std::unique_ptr<UpdateLaunchTracker> onStandardStore();

    UpdateLaunchConfirmation confirmLaunch(const update::AppBundle& bundle);

private:
    UserDefaults* defaults_;
    std::shared_ptr<UserDefaults> owned_;
};

}  // namespace korvalinth
