/*
 * Writes the desktop property directly over Qt's own X connection, which needs the native window
 * to exist first, hence create() before winId().
 */
#include "core/shell/AllWorkspaces.h"

#include <QGuiApplication>
#include <QWindow>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvalinth {

void showOnAllWorkspaces(QWindow& window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display) return;
    window.create();
    // The window manager's "all desktops" value.
    const unsigned long allDesktops = 0xFFFFFFFFul;
    // Xlib reads format-32 data as an array of longs, so the value must be an unsigned long even
    // where that is 64 bits wide.
    XChangeProperty(display, static_cast<Window>(window.winId()), XInternAtom(display, "_NET_WM_DESKTOP", False),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&allDesktops), 1);
    XFlush(display);
}

}  // namespace korvalinth
