#pragma once

#include <vector>

namespace korvalinth::display {

// A screen rectangle in whole pixels.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const Rect&) const = default;
};

// Where the desktop's screens lie. Capture, input and the display checks all
// ask this one interface, so they agree on which screen is the primary one.
class DisplayLayout {
public:
    virtual ~DisplayLayout() = default;

    // Every active screen in X root-window coordinates (origin at the root's
    // top-left, y downward), the primary screen first. Empty when the query
    // fails. Callable from any thread.
    virtual std::vector<Rect> screens() const = 0;
};

// The screens in the display space: origin at the primary screen's top-left
// corner, y downward. `screens` has the primary first.
std::vector<Rect> inDisplaySpace(const std::vector<Rect>& screens);

// The screens as frames whose origin is the primary screen's bottom-left
// corner, y growing upward (the form the controller's protocol speaks).
std::vector<Rect> asBottomLeftFrames(const std::vector<Rect>& screens);

// A layout that says what it was given (tests, and hosts without a display).
class FixedDisplayLayout final : public DisplayLayout {
public:
    explicit FixedDisplayLayout(std::vector<Rect> screens) : screens_(std::move(screens)) {}
    std::vector<Rect> screens() const override { return screens_; }

private:
    std::vector<Rect> screens_;
};

}  // namespace korvalinth::display
