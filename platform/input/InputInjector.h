#pragma once

#include <cstdint>
#include <string_view>

namespace korvalinth::input {

// A point in the display space: origin at the primary screen's top-left
// corner, y downward, in pixels (fractions allowed).
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

enum class MouseButton { left, right, center };
enum class ScrollUnit { pixels, lines };

// Posts input events to the desktop as if they came from local devices.
// Every operation may be called from any thread; events are posted in call
// order.
class InputInjector {
public:
    virtual ~InputInjector() = default;

    // Where the pointer is now.
    virtual Point pointerLocation() = 0;
    virtual void movePointer(Point at) = 0;
    // Presses or releases `button` at `at` (the pointer is already there).
    virtual void postButton(MouseButton button, bool down, Point at) = 0;
    // Scrolls by whole amounts: `vertical` > 0 toward the top of the content,
    // `horizontal` > 0 toward its left edge.
    virtual void scroll(ScrollUnit unit, std::int32_t vertical, std::int32_t horizontal) = 0;
    // Presses or releases the key with this Linux evdev code.
    virtual void postKey(std::uint16_t evdevCode, bool down) = 0;
    // Types `text` (Unicode code points) whatever the keyboard layout.
    virtual void typeText(std::u32string_view text) = 0;
};

}  // namespace korvalinth::input
