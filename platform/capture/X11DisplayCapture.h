#pragma once

#include "platform/capture/DisplayCapturer.h"

namespace korvalinth::capture {

// X11 capture through ximagesrc (XShm, pointer shown) of the RandR primary
// monitor (the first monitor when none is primary) of $DISPLAY.
class X11DisplayCapturer final : public DisplayCapturer {
public:
    X11DisplayCapturer();
    std::variant<DisplayArea, DisplayProblem> primaryDisplay() override;
    std::unique_ptr<DisplayStream> start(const DisplayArea& area, int width, int height, int fps,
                                         FrameHandler onFrame) override;
};

}  // namespace korvalinth::capture
