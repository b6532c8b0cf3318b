/*
 * Divides a signed scroll amount, plus the remainder its unit carried over, into whole wheel
 * clicks.
 */
#include "platform/input/WheelClicks.h"

namespace korvalinth::input {

std::int64_t WheelClicks::clicks(ScrollUnit unit, std::int32_t amount) {
    const bool pixels = unit == ScrollUnit::pixels;
    int& remainder = pixels ? pixelRemainder_ : lineRemainder_;
    const int perClick = pixels ? kPixelsPerClick : kLinesPerClick;
    if ((remainder > 0 && amount < 0) || (remainder < 0 && amount > 0)) remainder = 0;
    const std::int64_t total = std::int64_t{remainder} + amount;
    // Division truncates toward zero: a carried -50 and 80 pixels more upward of zero's other
    // side, -130, give -1 and keep -30.
    const std::int64_t whole = total / perClick;
    remainder = static_cast<int>(total - whole * perClick);
    return whole;
}

}  // namespace korvalinth::input
