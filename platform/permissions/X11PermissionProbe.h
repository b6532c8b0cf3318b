#pragma once

#include "platform/permissions/PermissionProbe.h"

#include <string>

namespace korvalinth::permissions {

// On X11, the checks that capture and input depend on: capture is allowed when
// a 1x1 read of the root window of the captured display succeeds, input when
// that display has the XTest extension. A Wayland session, or no display at
// all, allows neither.
class X11PermissionProbe : public PermissionProbe {
public:
    // `displayName` empty: $DISPLAY, the display that capture and input use.
    explicit X11PermissionProbe(std::string displayName = {});

    bool screenRecordingGranted() override;
    bool accessibilityGranted() override;
    GrantLimit grantLimit() override;

private:
    std::string displayName_;
};

}  // namespace korvalinth::permissions
