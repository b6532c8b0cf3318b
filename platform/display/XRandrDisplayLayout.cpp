/*
 * Asks the X server for its monitors afresh on each call, over one connection that lives as long
 * as the object.
 */
#include "platform/display/XRandrDisplayLayout.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace korvalinth::display {

XRandrDisplayLayout::XRandrDisplayLayout(const std::string& displayName) {
    // Must come before other Xlib calls, as it sets up the library's own locking.
    XInitThreads();
    display_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
}

XRandrDisplayLayout::~XRandrDisplayLayout() {
    if (display_) XCloseDisplay(display_);
}

std::vector<Rect> XRandrDisplayLayout::screens() const {
    // One query at a time uses the shared connection.
    std::lock_guard guard(xlib_);
    std::vector<Rect> result;
    if (!display_) return result;
    const Window root = DefaultRootWindow(display_);
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display_, &eventBase, &errorBase)) {
        int count = 0;
        // True asks for active monitors only.
        if (XRRMonitorInfo* monitors = XRRGetMonitors(display_, root, True, &count)) {
            for (int i = 0; i < count; ++i) {
                const XRRMonitorInfo& m = monitors[i];
                Rect r{m.x, m.y, m.width, m.height};
                // Putting the primary in front leaves the others in the server's order, which the
                // callers' primary-first rule allows.
                if (m.primary)
                    result.insert(result.begin(), r);
                else
                    result.push_back(r);
            }
            XRRFreeMonitors(monitors);
        }
    }
    // Also reached when RandR is present but lists no monitor.
    if (result.empty()) {
        const int screen = DefaultScreen(display_);
        result.push_back({0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)});
    }
    return result;
}

}  // namespace korvalinth::display
