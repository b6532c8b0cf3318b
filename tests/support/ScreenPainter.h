#pragma once

#include <atomic>
#include <thread>

namespace korvalinth::testing {

// Keeps a corner of the test display changing (a 64x64 square at the bottom
// right, a new shade 30 times a second), as a real desktop changes: the
// capture sends frames only when the screen changes, so frame rates are
// measured on a changing screen. It paints on the root window over every
// window, so it takes no input and hides nothing but that corner.
class ScreenPainter {
public:
    ScreenPainter();
    ~ScreenPainter();
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;

private:
    void paint();

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace korvalinth::testing
