#pragma once

namespace korvalinth::permissions {

// Reads whether the desktop lets this process capture the screen and post
// input events. Each call asks the desktop afresh and never prompts.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    virtual bool screenRecordingGranted() = 0;
    virtual bool accessibilityGranted() = 0;
};

}  // namespace korvalinth::permissions
