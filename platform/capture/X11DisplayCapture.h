#pragma once

#include "platform/capture/DisplayCapturer.h"

#include <string>

typedef struct _GstCaps GstCaps;

namespace korvalinth::capture {

// X11 capture of the RandR primary monitor (the first monitor when none is
// primary) of an X display: read through shared memory with the pointer
// drawn in, when DAMAGE, the pointer or a still-frame interval says so.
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

// Each frame carries the steady-clock time at which the read of its pixels
// began, and how long the read took, as a reference time stamp of these caps.
GstCaps* grabTimeReference();

}  // namespace korvalinth::capture
