/*
 * Turns points, buttons, scrolls, key codes and text into XTest events on one X connection. The
 * constructor builds the keycode table and then the list of spare keycodes, which the key and text
 * methods draw on. The public event methods take xlib_ themselves, while clickWheel,
 * typeCharacter, spareKeycodeFor and the two modifier helpers expect their caller to hold it.
 * Auto-repeat flags and spare mappings are server state that outlasts this connection, so the
 * destructor undoes them. The layout is kept by reference and must outlive the injector.
 */
#include "platform/input/X11InputInjector.h"

#include "platform/input/KeyCodes.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace korvalinth::input {
namespace {

constexpr unsigned kEvdevOffset = 8;
// Core X events have no scroll amount; each wheel step is a press and release of one of these
// buttons.
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// Latin-1 characters are their own keysyms, others carry the Unicode marker: U+00E9 gives 0xE9,
// U+20AC gives 0x010020AC.
unsigned long keysymFor(char32_t c) {
    if (c == U'\n' || c == U'\r') return XK_Return;
    if (c == U'\t') return XK_Tab;
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    return 0x01000000UL | c;
}

void setAutoRepeat(Display* display, unsigned keycode, bool on) {
    XKeyboardControl control{};
    control.key = static_cast<int>(keycode);
    // KBKey confines the change to this one key; without it the same call would switch auto-repeat
    // for the whole keyboard.
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
}

// Clicks above the limit are dropped, not carried over: 25000 pixels make 250 clicks, of which 100
// are posted.
int toWheelClicks(std::int64_t clicks) { return static_cast<int>(std::clamp<std::int64_t>(clicks, 0, X11InputInjector::kMaxWheelClicks)); }

}  // namespace

X11InputInjector::X11InputInjector(const display::DisplayLayout& layout, const std::string& displayName)
    : layout_(layout) {
    XInitThreads();
    display_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display_) throw InputUnavailable("cannot open the X display");
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor)) {
        // A constructor that throws runs no destructor, so the connection has to be closed here.
        XCloseDisplay(display_);
        throw InputUnavailable("the X server has no XTest extension");
    }
    // The order matters: loadSpareKeycodes consults keycodes_ to leave the table's keys out.
    loadKeycodes();
    loadSpareKeycodes();
}

X11InputInjector::~X11InputInjector() {
    std::lock_guard guard(xlib_);
    for (const auto& [keycode, repeated] : heldKeys_)
        if (repeated) setAutoRepeat(display_, keycode, true);
    for (const Spare& spare : spares_) {
        // A spare whose keysym is still 0 was never remapped, so there is nothing to undo.
        if (spare.keysym == 0) continue;
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(display_, static_cast<int>(spare.keycode), 1, &none, 1);
    }
    XSync(display_, False);
    XCloseDisplay(display_);
}

void X11InputInjector::loadKeycodes() {
    XkbDescPtr keyboard = XkbGetMap(display_, 0, XkbUseCoreKbd);
    // Without readable names the descriptor is dropped and every entry keeps its evdev code + 8.
    if (keyboard && XkbGetNames(display_, XkbKeyNamesMask, keyboard) != Success) {
        XkbFreeKeyboard(keyboard, 0, True);
        keyboard = nullptr;
    }
    auto nameOf = [&](unsigned keycode) -> std::string_view {
        if (!keyboard || !keyboard->names || !keyboard->names->keys) return {};
        if (keycode < keyboard->min_key_code || keycode > keyboard->max_key_code) return {};
        const char* name = keyboard->names->keys[keycode].name;
        // Key names are fixed fields of four bytes, with no terminator when full, as in "LFSH";
        // hence the bounded length.
        return {name, strnlen(name, XkbKeyNameLength)};
    };
    for (const KeyCodeEntry& entry : keyCodeTable()) {
        unsigned keycode = entry.evdevCode + kEvdevOffset;
        // The whole range is searched only when the expected keycode bears another name. If no
        // keycode has the name, the expected one stays.
        if (keyboard && nameOf(keycode) != entry.xkbName) {
            for (unsigned k = keyboard->min_key_code; k <= keyboard->max_key_code; ++k) {
                if (nameOf(k) == entry.xkbName) {
                    keycode = k;
                    break;
                }
            }
        }
        keycodes_[entry.evdevCode] = keycode;
    }
    // nameOf returns views into this memory, so it is freed only after the last comparison.
    if (keyboard) XkbFreeKeyboard(keyboard, 0, True);
}

void X11InputInjector::loadSpareKeycodes() {
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(display_, &minKeycode, &maxKeycode);
    int perKeycode = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
    if (!map) return;
    // Going downward puts the highest keycode at the front. spareKeycodeFor takes from the back,
    // so the lowest spare is used first.
    for (int k = maxKeycode; k >= minKeycode; --k) {
        // The map is one flat array: with a minimum of 8 and 7 symbols per keycode, keycode 10
        // starts at index 14.
        const KeySym* syms = map + static_cast<std::ptrdiff_t>(k - minKeycode) * perKeycode;
        const bool tableKey = std::any_of(keycodes_.begin(), keycodes_.end(), [&](const auto& entry) {
            return entry.second == static_cast<unsigned>(k);
        });
        // Keys of the table without symbols in this layout (IntlRo on a US
        // keyboard) are real keys of the controller and never spare.
        if (!tableKey && std::all_of(syms, syms + perKeycode, [](KeySym s) { return s == NoSymbol; }))
            spares_.push_back({static_cast<unsigned>(k), 0, {}});
    }
    XFree(map);
}

unsigned X11InputInjector::keycodeFor(std::uint16_t evdevCode) const {
    auto it = keycodes_.find(evdevCode);
    return it != keycodes_.end() ? it->second : evdevCode + kEvdevOffset;
}

// Callers ask for the origin before taking xlib_, so the mutex is not held during a layout query.
// With no screens the origin is 0,0 and points pass as root coordinates.
X11InputInjector::Origin X11InputInjector::primaryOrigin() const {
    const auto screens = layout_.screens();
    if (screens.empty()) return {};
    return {screens.front().x, screens.front().y};
}

Point X11InputInjector::pointerLocation() {
    const Origin origin = primaryOrigin();
    std::lock_guard guard(xlib_);
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
    // With the primary screen at root x 1920, a pointer at 2000 is reported as 80; one on a screen
    // to its left comes out negative.
    return {static_cast<double>(rootX - origin.x), static_cast<double>(rootY - origin.y)};
}

void X11InputInjector::movePointer(Point at) {
    const Origin origin = primaryOrigin();
    // Clamped points stay far inside int; anything else is pinned to the root's range.
    auto rootCoordinate = [](double v, int offset) {
        return static_cast<int>(std::clamp(std::lround(std::clamp(v, -1e6, 1e6)) + offset, -32768L, 32767L));
    };
    std::lock_guard guard(xlib_);
    // Screen -1 means the one the pointer is on. With an origin of 1920, x = 10.5 rounds to 11 and
    // is posted as 1931.
    XTestFakeMotionEvent(display_, -1, rootCoordinate(at.x, origin.x), rootCoordinate(at.y, origin.y), CurrentTime);
    XFlush(display_);
}

// The point is ignored because XTest button events happen wherever the pointer is; the caller must
// have moved it first.
void X11InputInjector::postButton(MouseButton button, bool down, Point) {
    const unsigned number = button == MouseButton::left ? Button1 : button == MouseButton::center ? Button2 : Button3;
    std::lock_guard guard(xlib_);
    XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
    XFlush(display_);
}

void X11InputInjector::scroll(ScrollUnit unit, std::int32_t vertical, std::int32_t horizontal) {
    std::lock_guard guard(xlib_);
    // The carried remainders are guarded by xlib_ as well, so this must stay under the lock.
    const std::int64_t v = verticalClicks_.clicks(unit, vertical);
    const std::int64_t h = horizontalClicks_.clicks(unit, horizontal);
    // Zero clicks select the down button here, but clickWheel then posts nothing.
    clickWheel(v > 0 ? kWheelUp : kWheelDown, toWheelClicks(std::llabs(v)));
    clickWheel(h > 0 ? kWheelLeft : kWheelRight, toWheelClicks(std::llabs(h)));
    XFlush(display_);
}

void X11InputInjector::clickWheel(unsigned button, int clicks) {
    for (int i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
}

void X11InputInjector::postKey(std::uint16_t evdevCode, bool down) {
    const unsigned keycode = keycodeFor(evdevCode);
    std::lock_guard guard(xlib_);
    const auto held = heldKeys_.find(keycode);
    // A further press of a held key becomes a release and a press only if the server repeated that
    // key before; for others, typically modifiers, it is ignored.
    if (down && held != heldKeys_.end()) {
        if (held->second) {
            XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
            XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
        }
    } else if (down) {
        XKeyboardState state{};
        XGetKeyboardControl(display_, &state);
        // The flags are a bitmap, one bit per keycode: keycode 38 is bit 6 of byte 4.
        const bool repeats = state.global_auto_repeat == AutoRepeatModeOn &&
                             (state.auto_repeats[keycode / 8] & (1 << (keycode % 8)));
        // Repeat goes off before the press, so the server does not start its own. The old setting
        // is remembered for the release or the destructor.
        if (repeats) setAutoRepeat(display_, keycode, false);
        heldKeys_.emplace(keycode, repeats);
        XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    } else {
        // A release is posted even for a key not recorded as held.
        XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
        if (held != heldKeys_.end()) {
            if (held->second) setAutoRepeat(display_, keycode, true);
            heldKeys_.erase(held);
        }
    }
    XFlush(display_);
}

void X11InputInjector::typeText(std::u32string_view text) {
    // The lock covers the whole text, so other threads' events cannot fall between its characters
    // or meet the altered modifiers. It also stays held while spareKeycodeFor sleeps.
    std::lock_guard guard(xlib_);
    const KeyboardModifiers saved = setModifiersAside();
    for (char32_t c : text) typeCharacter(c);
    restoreModifiers(saved);
    XSync(display_, False);
}

// A held Caps Lock key is left down: its release would unlock Lock.
X11InputInjector::KeyboardModifiers X11InputInjector::setModifiersAside() {
    KeyboardModifiers saved;
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) {
        saved.locked = state.locked_mods;
        saved.latched = state.latched_mods;
        saved.group = state.locked_group;
    }
    char down[32] = {};
    XQueryKeymap(display_, down);
    if (XModifierKeymap* map = XGetModifierMapping(display_)) {
        for (int modifier = 0; modifier < 8; ++modifier) {
            if (modifier == LockMapIndex) continue;
            for (int i = 0; i < map->max_keypermod; ++i) {
                const unsigned keycode = map->modifiermap[modifier * map->max_keypermod + i];
                // Zero marks an unused slot in the modifier map. A key may serve several
                // modifiers, so the search below keeps it from being listed, and later pressed,
                // twice.
                if (keycode == 0 || !(down[keycode / 8] & (1 << (keycode % 8)))) continue;
                if (std::find(saved.heldKeys.begin(), saved.heldKeys.end(), keycode) == saved.heldKeys.end())
                    saved.heldKeys.push_back(keycode);
            }
        }
        XFreeModifiermap(map);
    }
    // These releases bypass postKey: heldKeys_ stays as it was, since restoreModifiers presses the
    // same keys again.
    for (unsigned keycode : saved.heldKeys) XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
    // The mask names just the modifiers found locked, and zero values clear them; restoreModifiers
    // passes the same mask as values to set them again.
    if (saved.locked) XkbLockModifiers(display_, XkbUseCoreKbd, saved.locked, 0);
    if (saved.latched) XkbLatchModifiers(display_, XkbUseCoreKbd, saved.latched, 0);
    if (saved.group) XkbLockGroup(display_, XkbUseCoreKbd, 0);
    return saved;
}

void X11InputInjector::restoreModifiers(const KeyboardModifiers& saved) {
    if (saved.group) XkbLockGroup(display_, XkbUseCoreKbd, saved.group);
    if (saved.locked) XkbLockModifiers(display_, XkbUseCoreKbd, saved.locked, saved.locked);
    for (unsigned keycode : saved.heldKeys) XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    if (saved.latched) XkbLatchModifiers(display_, XkbUseCoreKbd, saved.latched, saved.latched);
}

void X11InputInjector::typeCharacter(char32_t c) {
    if (c < 0x20 && c != U'\n' && c != U'\r' && c != U'\t') return;
    const KeySym keysym = keysymFor(c);
    KeyCode keycode = XKeysymToKeycode(display_, keysym);
    const bool onSpare = std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keycode == keycode; });
    // A character already on a spare still goes through spareKeycodeFor, which renews its lastUsed
    // and place in the list. Otherwise a spare just typed could be the next one remapped.
    if (onSpare) keycode = 0;
    bool shifted = false;
    if (keycode != 0) {
        // Only the first group's two lowest levels count, as setModifiersAside has cleared the
        // group. A character on a higher level, such as one needing AltGr, gets a spare.
        if (XkbKeycodeToKeysym(display_, keycode, 0, 0) == keysym) {
            shifted = false;
        } else if (XkbKeycodeToKeysym(display_, keycode, 0, 1) == keysym) {
            shifted = true;
        } else {
            keycode = 0;
        }
    }
    if (keycode == 0) keycode = static_cast<KeyCode>(spareKeycodeFor(keysym));
    // With no spare keycodes at all, a character missing from the keymap is skipped.
    if (keycode == 0) return;
    const unsigned shift = keycodeFor(KEY_LEFTSHIFT);
    if (shifted) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
    XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
}

unsigned X11InputInjector::spareKeycodeFor(unsigned long keysym) {
    if (spares_.empty()) return 0;
    auto it = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keysym == keysym; });
    if (it == spares_.end()) {
        // Used spares move to the front, so the back holds one never used while any is left, then
        // the least recently used.
        it = std::prev(spares_.end());
        const auto reusable = it->lastUsed + kSpareReuseDelay;
        if (it->keysym != 0 && std::chrono::steady_clock::now() < reusable) {
            // Pushes out the queued key events before the wait, so clients can read them under the
            // old mapping. A spare used 20 ms ago is waited for another 30 ms.
            XSync(display_, False);
            std::this_thread::sleep_until(reusable);
        }
        // Both levels get the symbol because X expands a lone letter into a case pair: É alone
        // would put é on the unshifted level.
        KeySym syms[2] = {keysym, keysym};
        XChangeKeyboardMapping(display_, static_cast<int>(it->keycode), 2, syms, 1);
        XSync(display_, False);
        it->keysym = keysym;
    }
    it->lastUsed = std::chrono::steady_clock::now();
    // Splicing relinks the node without copying it, so the iterator is still valid for the return.
    spares_.splice(spares_.begin(), spares_, it);
    return it->keycode;
}

}  // namespace korvalinth::input
