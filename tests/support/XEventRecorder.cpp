#include "support/XEventRecorder.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unicode/unistr.h>

#include <poll.h>

#include <algorithm>
#include <stdexcept>

namespace korvalinth::testing {
namespace {

// The character of a keysym: Latin-1 keysyms are their code point, Unicode
// keysyms carry it in the low 24 bits.
unsigned long characterOf(KeySym keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return keysym;
    if ((keysym & 0xFF000000UL) == 0x01000000UL) return keysym & 0x00FFFFFFUL;
    if (keysym == XK_Return) return '\n';
    return 0;
}

}  // namespace

XEventRecorder::XEventRecorder() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("no X display");
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                            static_cast<unsigned>(DisplayWidth(display_, screen)),
                            static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XEvent event;
    do XWindowEvent(display_, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    takeFocus();
    collectFor(std::chrono::milliseconds(50));
    clear();
}

XEventRecorder::~XEventRecorder() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

void XEventRecorder::readPending() {
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        switch (event.type) {
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                break;
            case KeyPress: {
                events_.push_back({XInputEvent::Kind::keyPress, event.xkey.keycode, event.xkey.x_root, event.xkey.y_root});
                KeySym keysym = NoSymbol;
                char buffer[16];
                XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
                if (unsigned long c = characterOf(keysym)) icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(typed_);
                break;
            }
            case KeyRelease:
                events_.push_back({XInputEvent::Kind::keyRelease, event.xkey.keycode, event.xkey.x_root, event.xkey.y_root});
                break;
            case ButtonPress:
            case ButtonRelease:
                events_.push_back({event.type == ButtonPress ? XInputEvent::Kind::buttonPress
                                                             : XInputEvent::Kind::buttonRelease,
                                   event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root});
                break;
            case MotionNotify:
                events_.push_back({XInputEvent::Kind::motion, 0, event.xmotion.x_root, event.xmotion.y_root});
                break;
            default:
                break;
        }
    }
}

bool XEventRecorder::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    XSync(display_, False);
    for (;;) {
        readPending();
        if (done()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd connection{ConnectionNumber(display_), POLLIN, 0};
        poll(&connection, 1, static_cast<int>(std::min<long>(left.count(), 2)));
    }
}

void XEventRecorder::collectFor(std::chrono::milliseconds period) {
    waitUntil([] { return false; }, period);
}

void XEventRecorder::takeFocus() {
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
}

void XEventRecorder::clear() {
    events_.clear();
    typed_.clear();
}

std::vector<unsigned> XEventRecorder::keysDown() {
    char keys[32];
    XQueryKeymap(display_, keys);
    std::vector<unsigned> down;
    for (unsigned k = 0; k < 256; ++k)
        if (keys[k / 8] & (1 << (k % 8))) down.push_back(k);
    return down;
}

}  // namespace korvalinth::testing
