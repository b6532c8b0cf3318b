#pragma once

#include "platform/capture/DisplayCapturer.h"

#include <string>

namespace korvalinth::capture {

// X11 capture through ximagesrc (XShm, pointer shown) of the RandR primary
// monitor (the first monitor when none is primary) of an X display.
class X11DisplayCapturer final : public DisplayCapturer {
public:
    // `displayName` names the display captured; empty: $DISPLAY.
    explicit X11DisplayCapturer(std::string displayName = {});
    std::variant<DisplayArea, DisplayProblem> primaryDisplay() override;
    std::unique_ptr<DisplayStream> start(const DisplayArea& area, int width, int height, int fps,
                                         FrameHandler onFrame) override;

private:
    std::string displayName_;
};

}  // namespace korvalinth::capture
