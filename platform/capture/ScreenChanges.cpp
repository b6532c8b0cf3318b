/*
 * Answers whether the screen changed between two calls by asking the X server for accumulated
 * damage and for the pointer's state. The constructor opens a connection and registers for both;
 * each later call reads and resets them. If the display or an extension is unavailable, display_
 * stays null, which makes every call report a change and leaves the destructor nothing to release.
 */
#include "platform/capture/ScreenChanges.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace korvalinth::capture {

ScreenChanges::ScreenChanges(const DisplayArea& area) : area_(area) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    int damageEvent = 0, damageError = 0, fixesError = 0;
    if (!XDamageQueryExtension(display_, &damageEvent, &damageError) ||
        !XFixesQueryExtension(display_, &fixesEventBase_, &fixesError)) {
        XCloseDisplay(display_);
        display_ = nullptr;
        return;
    }
    Window root = DefaultRootWindow(display_);
    damage_ = XDamageCreate(display_, root, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(display_, nullptr, 0);
    XFixesSelectCursorInput(display_, root, XFixesDisplayCursorNotifyMask);
    // Makes sure the server has processed the requests, so changes are tracked from here on.
    XSync(display_, False);
}

ScreenChanges::~ScreenChanges() {
    if (!display_) return;
    XFixesDestroyRegion(display_, region_);
    XDamageDestroy(display_, damage_);
    XCloseDisplay(display_);
}

bool ScreenChanges::changedSinceLastCall() {
    if (!display_) return true;
    // Both checks run every time: each one resets what it tracks.
    bool damage = damaged();
    bool pointer = pointerChanged();
    return damage || pointer;
}

bool ScreenChanges::damaged() {
    // The damage is moved into region_ and cleared; the events that announce
    // new damage carry nothing more and are only drained.
    XDamageSubtract(display_, damage_, None, region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(display_, region_, &count);
    bool inArea = false;
    for (int i = 0; i < count && !inArea; ++i) {
        const auto& r = rects[i];
        // Edges that merely touch do not overlap: for an area starting at x 1920, a rectangle at
        // 1900 of width 20 ends at 1920 and is not counted.
        inArea = r.x < area_.x + area_.width && r.x + r.width > area_.x && r.y < area_.y + area_.height &&
                 r.y + r.height > area_.y;
    }
    if (rects) XFree(rects);
    return inArea;
}

bool ScreenChanges::pointerChanged() {
    bool shape = false;
    // Empties the whole queue, damage events included, so it does not grow from call to call.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        // The server assigns extension event numbers at run time, hence the base.
        if (event.type == fixesEventBase_ + XFixesCursorNotify) shape = true;
    }
    Window root, child;
    int x = 0, y = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &windowX, &windowY, &mask);
    // Positions are relative to the root window, so movement outside the area counts too. The
    // initial -1, -1 makes the first call report a move.
    bool moved = x != pointerX_ || y != pointerY_;
    pointerX_ = x;
    pointerY_ = y;
    return shape || moved;
}

}  // namespace korvalinth::capture
