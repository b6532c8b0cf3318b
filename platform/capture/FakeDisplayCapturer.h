#pragma once

#include "platform/capture/DisplayCapturer.h"

#include <vector>

namespace korvalinth::capture {

// A display capturer double: a fixed answer to the display query, and a
// record of the streams asked for.
class FakeDisplayCapturer final : public DisplayCapturer {
public:
    struct Started {
        DisplayArea area;
        int width, height, fps;
    };

    explicit FakeDisplayCapturer(std::variant<DisplayArea, DisplayProblem> display) : display_(display) {}

    std::variant<DisplayArea, DisplayProblem> primaryDisplay() override { return display_; }
    std::unique_ptr<DisplayStream> start(const DisplayArea& area, int width, int height, int fps,
                                         FrameHandler) override {
        started.push_back({area, width, height, fps});
        return std::make_unique<DisplayStream>();
    }

    std::vector<Started> started;

private:
    std::variant<DisplayArea, DisplayProblem> display_;
};

}  // namespace korvalinth::capture
