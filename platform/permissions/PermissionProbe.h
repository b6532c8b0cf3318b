#pragma once

#include <optional>

namespace korvalinth::permissions {

// What keeps the desktop from ever granting a permission, whatever the user
// does: a session that is not X11 (Wayland, or no display) allows neither
// capture nor input; an X server without XTest allows no input.
enum class GrantLimit { none, notX11Session, noInputExtension };

// Reads whether the desktop lets this process capture the screen and post
// input events. Each call asks the desktop afresh and never prompts; it may
// block (never call it on the main thread) and answers nothing when the
// desktop did not answer in time.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    virtual std::optional<bool> screenRecordingGranted() = 0;
    virtual std::optional<bool> accessibilityGranted() = 0;
    virtual std::optional<GrantLimit> grantLimit() { return GrantLimit::none; }
};

}  // namespace korvalinth::permissions
