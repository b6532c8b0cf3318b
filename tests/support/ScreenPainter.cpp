/*
 * A worker thread starts with the object and repaints one square through its own X connection
 * until the destructor raises the stop flag and joins it.
 */
#include "support/ScreenPainter.h"

#include <X11/Xlib.h>

#include <chrono>

namespace korvalinth::testing {

ScreenPainter::ScreenPainter() : thread_([this] { paint(); }) {}

ScreenPainter::~ScreenPainter() {
    stop_ = true;
    thread_.join();
}

void ScreenPainter::paint() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    XGCValues values{};
    // Without IncludeInferiors, drawing on the root window would be clipped by the windows that
    // cover it.
    values.subwindow_mode = IncludeInferiors;
    GC gc = XCreateGC(display, root, GCSubwindowMode, &values);
    int x = DisplayWidth(display, screen) - 64, y = DisplayHeight(display, screen) - 64;
    for (unsigned long shade = 0; !stop_; shade += 0x050505) {
        XSetForeground(display, gc, shade & 0xffffff);
        XFillRectangle(display, root, gc, x, y, 64, 64);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
}

}  // namespace korvalinth::testing
