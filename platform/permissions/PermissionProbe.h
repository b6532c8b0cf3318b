#pragma once

#include <optional>

namespace korvalinth::permissions {

// Reads whether the desktop lets this process capture the screen and post
// input events. Each call asks the desktop afresh and never prompts; it may
// block (never call it on the main thread) and answers nothing when the
// desktop did not answer in time.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    virtual std::optional<bool> screenRecordingGranted() = 0;
    virtual std::optional<bool> accessibilityGranted() = 0;
};

}  // namespace korvalinth::permissions
