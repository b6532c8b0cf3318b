#pragma once

#include <xcb/xcb.h>

#include <cstdint>

namespace korvalinth::capture {

// What tells that an X display's screen may have changed: drawing anywhere
// on it (DAMAGE), a new pointer shape (XFixes) and pointer motion from a
// device, XTest's among them (XInput 2 raw motion). A pointer moved by a
// warp sends no event; the caller looks for that itself. A display without
// DAMAGE counts as changing all the time.
class X11ChangeWatch {
public:
    // Uses the connection from the calling thread only.
    X11ChangeWatch(xcb_connection_t* connection, xcb_window_t root);
    ~X11ChangeWatch();
    X11ChangeWatch(const X11ChangeWatch&) = delete;
    X11ChangeWatch& operator=(const X11ChangeWatch&) = delete;

    // Takes the events that have come, without waiting; whether one shows a
    // change.
    bool takeEvents();
    // Forgets the drawing seen so far: the next drawing sends an event.
    // Called just before the screen is read, so that nothing drawn after the
    // read goes unseen.
    void rearm();

private:
    xcb_connection_t* connection_;
    std::uint32_t damage_ = 0;  // 0: no DAMAGE
    std::uint8_t damageEvent_ = 0;
    std::uint8_t cursorEvent_ = 0;  // 0: no XFixes
    std::uint8_t inputOpcode_ = 0;  // 0: no XInput 2
};

}  // namespace korvalinth::capture
