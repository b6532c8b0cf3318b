/*
 * Shifts screen rectangles so that the first one, the primary, becomes the origin, and can then
 * flip them to y upward.
 */
#include "platform/display/DisplayLayout.h"

namespace korvalinth::display {

std::vector<Rect> inDisplaySpace(const std::vector<Rect>& screens) {
    std::vector<Rect> result;
    if (screens.empty()) return result;
    const Rect& primary = screens.front();
    for (const Rect& s : screens) result.push_back({s.x - primary.x, s.y - primary.y, s.width, s.height});
    return result;
}

std::vector<Rect> asBottomLeftFrames(const std::vector<Rect>& screens) {
    std::vector<Rect> result = inDisplaySpace(screens);
    // With a primary 1080 high, a screen 720 high at y 0 gets 1080 - (0 + 720) = 360.
    for (Rect& r : result) r.y = screens.front().height - (r.y + r.height);
    return result;
}

}  // namespace korvalinth::display
