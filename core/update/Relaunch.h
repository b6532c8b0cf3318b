#pragma once

#include "core/update/InstallLayout.h"

#include <optional>
#include <string>

namespace korvalinth::update {

// The start of the new version once an update is installed: the layout's
// program through `current`. Should that program not start, the version that
// runs now (its folder stays until the new one confirms its launch) becomes
// current again and is started instead, told why in the environment.
class Relaunch {
public:
    static constexpr const char* failureVariable = "KORVALINTH_RELAUNCH_FAILED";
    static constexpr const char* failedReleaseVariable = "KORVALINTH_RELAUNCH_FAILED_RELEASE";

    struct Failure {
        std::string release;  // the version folder that did not start, "1.4.3-58"
        std::string reason;
    };

    explicit Relaunch(InstallLayout layout) : layout_(std::move(layout)) {}

    const InstallLayout& layout() const noexcept { return layout_; }

    // Replaces this process, given the arguments of this one (its own path
    // first). Returns only when neither program could be started, after
    // saying why on standard error.
    void exec(char* argv[]) const;

    // In the started program: which newer version did not start and why,
    // once; the variables are removed. Call before other threads run.
    static std::optional<Failure> takeFailure();

private:
    InstallLayout layout_;
};

}  // namespace korvalinth::update
