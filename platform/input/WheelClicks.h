#pragma once

#include "platform/input/InputInjector.h"

#include <cstdint>

namespace korvalinth::input {

// Turns scroll amounts into clicks of a wheel: pixels at kPixelsPerClick a
// click, lines at kLinesPerClick (what a click scrolls in most X programs).
// What does not make a whole click is kept, per unit, for the next scroll in
// the same direction; a turn of direction starts afresh.
class WheelClicks {
public:
    // Wheel pixels that make one click (about what a browser reports for one
    // notch of a mouse wheel).
    static constexpr int kPixelsPerClick = 100;
    static constexpr int kLinesPerClick = 3;

    // Whole clicks for `amount` of `unit`, signed as the amount.
    std::int64_t clicks(ScrollUnit unit, std::int32_t amount);

private:
    int pixelRemainder_ = 0;
    int lineRemainder_ = 0;
};

}  // namespace korvalinth::input
