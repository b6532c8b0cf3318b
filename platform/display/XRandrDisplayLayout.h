#pragma once

#include "platform/display/DisplayLayout.h"

#include <mutex>
#include <string>

struct _XDisplay;

namespace korvalinth::display {

// The X server's monitors through XRandR, on a connection of its own. The
// monitor marked primary comes first; a server without RandR monitors gives
// the root window as one screen.
class XRandrDisplayLayout final : public DisplayLayout {
public:
    // `displayName` empty: $DISPLAY. Without a connection `screens` is empty.
    explicit XRandrDisplayLayout(const std::string& displayName = {});
    ~XRandrDisplayLayout() override;
    XRandrDisplayLayout(const XRandrDisplayLayout&) = delete;
    XRandrDisplayLayout& operator=(const XRandrDisplayLayout&) = delete;

    std::vector<Rect> screens() const override;

private:
    mutable std::mutex xlib_;
    _XDisplay* display_ = nullptr;
};

}  // namespace korvalinth::display
