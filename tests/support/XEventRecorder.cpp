#include "support/XEventRecorder.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unicode/unistr.h>

#include <poll.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace korvalinth::testing {
namespace {

// The character of a keysym: Latin-1 keysyms are their code point, Unicode
// keysyms carry it in the low 24 bits.
unsigned long characterOf(KeySym keysym) {
    // The control ranges 0x00-0x1F and 0x7F-0x9F are left out. 0x61 gives 'a' here, while the
    // Unicode keysym 0x010020AC gives 0x20AC, the euro sign, on the next line.
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return keysym;
    if ((keysym & 0xFF000000UL) == 0x01000000UL) return keysym & 0x00FFFFFFUL;
    if (keysym == XK_Return) return '\n';
    // Zero means the key types nothing, as with Shift or an arrow key.
    return 0;
}

}  // namespace

// The keysym of a key press under the server's keymap as it is now (Xlib's
// cached keymap lags behind quick remapping), read with the press's modifiers
// as an XKB client reads it: the key type picks the level, and a Lock that the
// type leaves unused capitalises.
unsigned long XEventRecorder::currentKeysym(unsigned keycode, unsigned state) {
    XkbDescPtr keyboard = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!keyboard) return NoSymbol;
    unsigned consumed = 0;
    KeySym keysym = NoSymbol;
    if (!XkbTranslateKeyCode(keyboard, static_cast<KeyCode>(keycode), state, &consumed, &keysym)) keysym = NoSymbol;
    XkbFreeKeyboard(keyboard, 0, True);
    if ((state & LockMask) && !(consumed & LockMask)) {
        KeySym lower = NoSymbol, upper = NoSymbol;
        XConvertCase(keysym, &lower, &upper);
        keysym = upper;
    }
    return keysym;
}

XEventRecorder::XEventRecorder() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("no X display");
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    // The window manager leaves such a window alone, so it keeps its place at 0,0 and its full
    // size.
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                            static_cast<unsigned>(DisplayWidth(display_, screen)),
                            static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XEvent event;
    // Focus can be set only on a viewable window; asking before the map is complete would raise an
    // X error.
    do XWindowEvent(display_, window_, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    // The window manager may move the focus at any time (at start-up, on a
    // keymap change); a keyboard grab keeps every key event here.
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    // A grab fails while another client holds the keyboard, so it is retried every 10 ms, for
    // about two seconds in all.
    for (int attempt = 0; XGrabKeyboard(display_, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess;
         ++attempt) {
        if (attempt == 200) throw std::runtime_error("cannot grab the keyboard");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XSync(display_, False);
    // Events caused by the set-up itself, such as motion when the window appears under the
    // pointer, are read here and then dropped.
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
        const auto read = std::chrono::system_clock::now();
        const auto before = events_.size();
        switch (event.type) {
            case KeyPress: {
                events_.push_back({XInputEvent::Kind::keyPress, event.xkey.keycode, event.xkey.x_root, event.xkey.y_root});
                if (unsigned long c = characterOf(currentKeysym(event.xkey.keycode, event.xkey.state))) icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(typed_);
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
        if (events_.size() > before) events_.back().read = read;
    }
}

// The condition is tested after each read and before the deadline, so a limit of zero still reads
// once. A positive `lag` delays each further read, leaving events waiting in the connection
// meanwhile.
bool XEventRecorder::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                               std::chrono::milliseconds lag) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    XSync(display_, False);
    for (;;) {
        readPending();
        if (done()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (lag.count() > 0) std::this_thread::sleep_for(lag);
        pollfd connection{ConnectionNumber(display_), POLLIN, 0};
        // Wakes early on X traffic, but after 2 ms at the latest, so a condition that depends on
        // something other than X events is tested again soon.
        poll(&connection, 1, static_cast<int>(std::min<long>(left.count(), 2)));
    }
}

void XEventRecorder::collectFor(std::chrono::milliseconds period) {
    // A condition that never holds makes the wait last the whole period.
    waitUntil([] { return false; }, period);
}

void XEventRecorder::clear() {
    events_.clear();
    typed_.clear();
}

std::vector<unsigned> XEventRecorder::keysDown() {
    char keys[32];
    XQueryKeymap(display_, keys);
    std::vector<unsigned> down;
    // The server's answer is a bitmap with one bit for each keycode: keycode 38 is bit 6 of byte
    // 4.
    for (unsigned k = 0; k < 256; ++k)
        if (keys[k / 8] & (1 << (k % 8))) down.push_back(k);
    return down;
}

}  // namespace korvalinth::testing
