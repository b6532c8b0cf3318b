#pragma once

#include "platform/display/DisplayLayout.h"
#include "platform/input/InputInjector.h"
#include "platform/input/WheelClicks.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct _XDisplay;

namespace korvalinth::input {

class InputUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Input through the XTest extension on a Display connection of its own. Points
// of the display space are moved by the primary screen's origin into root
// coordinates. One mutex serialises every Xlib call.
//
// Keys: X keycode = evdev code + 8, the evdev keymap's rule; at start each key
// of the key-code table is checked against the server's XKB key names and
// looked up by name where the server numbers it otherwise.
//
// Held keys do not repeat by themselves while they are held through here: a
// controller repeats a held key's press as long as it holds it (a browser
// does), and each further press of a held key is posted as a repeat (a release
// and a press, as the server's own repeat looks). A key held by a controller
// that went away thus stops repeating with its last message.
//
// Text: a character found on the keymap at the first or the shifted level is
// typed with that key; any other character gets a spare keycode (one without
// symbols) remapped to it. The keyboard's modifiers are set aside while a text
// is typed (held modifier keys released, locked and latched modifiers and the
// group cleared) and put back as they were after it, so that Caps Lock or a
// Shift that the controller holds does not change the typed characters. Spare keycodes stay mapped while they are reused
// for the same characters, so that clients reading their keymap late still see
// the character; the least recently used is remapped when all are taken, and
// every spare is restored to no symbol when the injector goes away. A spare
// is remapped only after it has been unused for kSpareReuseDelay, so that a
// client has read its events under the old mapping first; long texts of many
// distinct such characters are typed more slowly for it.
class X11InputInjector final : public InputInjector {
public:
    // Clicks posted for one scroll at most; a larger scroll is cut to this.
    static constexpr int kMaxWheelClicks = 100;

    static constexpr std::chrono::milliseconds kSpareReuseDelay{50};

    // Throws InputUnavailable when the display cannot be opened or has no XTest.
    explicit X11InputInjector(const display::DisplayLayout& layout, const std::string& displayName = {});
    ~X11InputInjector() override;
    X11InputInjector(const X11InputInjector&) = delete;
    X11InputInjector& operator=(const X11InputInjector&) = delete;

    Point pointerLocation() override;
    void movePointer(Point at) override;
    void postButton(MouseButton button, bool down, Point at) override;
    void scroll(ScrollUnit unit, std::int32_t vertical, std::int32_t horizontal) override;
    void postKey(std::uint16_t evdevCode, bool down) override;
    void typeText(std::u32string_view text) override;

    // The X keycode posted for an evdev code.
    unsigned keycodeFor(std::uint16_t evdevCode) const;

private:
    struct Origin {
        int x = 0;
        int y = 0;
    };
    Origin primaryOrigin() const;
    void loadKeycodes();
    void loadSpareKeycodes();
    void clickWheel(unsigned button, int clicks);
    void typeCharacter(char32_t c);
    // The keyboard state that typing sets aside, and the setting aside.
    struct KeyboardModifiers {
        std::vector<unsigned> heldKeys;
        unsigned locked = 0;
        unsigned latched = 0;
        unsigned group = 0;
    };
    KeyboardModifiers setModifiersAside();
    void restoreModifiers(const KeyboardModifiers& saved);
    unsigned spareKeycodeFor(unsigned long keysym);

    const display::DisplayLayout& layout_;
    std::mutex xlib_;
    _XDisplay* display_ = nullptr;
    std::unordered_map<std::uint16_t, unsigned> keycodes_;
    // Keys pressed through here and not yet released: whether the server
    // repeated each by itself before.
    std::unordered_map<unsigned, bool> heldKeys_;
    WheelClicks verticalClicks_;
    WheelClicks horizontalClicks_;
    struct Spare {
        unsigned keycode;
        unsigned long keysym;  // 0: none yet
        std::chrono::steady_clock::time_point lastUsed;
    };
    // Most recently used first.
    std::list<Spare> spares_;
};

}  // namespace korvalinth::input
