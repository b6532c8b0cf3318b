#pragma once

#include "platform/permissions/PermissionProbe.h"

#include <chrono>
#include <string>

namespace korvalinth::x11 {
class BoundedXConnection;
}

namespace korvalinth::permissions {

// On X11, the checks that capture and input depend on: capture is allowed when
// a 1x1 read of the root window of the captured display succeeds, input when
// that display has the XTest extension. A Wayland session, or no display at
// all, allows neither. Each check opens a connection of its own and waits on
// the display for at most `limit`.
class X11PermissionProbe : public PermissionProbe {
public:
    static constexpr std::chrono::milliseconds defaultLimit{2000};

    // `displayName` empty: $DISPLAY, the display that capture and input use.
    explicit X11PermissionProbe(std::string displayName = {}, std::chrono::milliseconds limit = defaultLimit);

    std::optional<bool> screenRecordingGranted() override;
    std::optional<bool> accessibilityGranted() override;
    std::optional<GrantLimit> grantLimit() override;

private:
    static std::optional<bool> hasXTest(const x11::BoundedXConnection& display);

    std::string displayName_;
    std::chrono::milliseconds limit_;
};

}  // namespace korvalinth::permissions
