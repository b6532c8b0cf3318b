/*
 * Translates browser key names, the `code` values of DOM keyboard events, into Linux evdev key
 * codes through one fixed table. `evdevCodeFor` searches it by name, and `keyCodeTable` exposes
 * the same rows for reading, so both views agree. The result is the kind of code that
 * `InputInjector::postKey` takes.
 */
#include "platform/input/KeyCodes.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>

namespace korvalinth::input {
namespace {

// Each row holds the DOM name, the evdev code and the XKB key name. All three name a physical key,
// not a character: "KeyY" is the key right of T, AD06, even where the layout types z with it. The
// evdev codes are the kernel's own; X keycodes are 8 higher. Names can differ between the columns,
// as with "ContextMenu", which is KEY_COMPOSE and not KEY_MENU. "OSLeft" and "OSRight" are second
// names for the Meta keys. A new row needs the array size raised with it, or the table does not
// compile.
constexpr std::array<KeyCodeEntry, 118> kTable{{
    {"KeyA", KEY_A, "AC01"}, {"KeyS", KEY_S, "AC02"}, {"KeyD", KEY_D, "AC03"}, {"KeyF", KEY_F, "AC04"},
    {"KeyH", KEY_H, "AC06"}, {"KeyG", KEY_G, "AC05"}, {"KeyZ", KEY_Z, "AB01"}, {"KeyX", KEY_X, "AB02"},
    {"KeyC", KEY_C, "AB03"}, {"KeyV", KEY_V, "AB04"}, {"KeyB", KEY_B, "AB05"}, {"KeyQ", KEY_Q, "AD01"},
    {"KeyW", KEY_W, "AD02"}, {"KeyE", KEY_E, "AD03"}, {"KeyR", KEY_R, "AD04"}, {"KeyY", KEY_Y, "AD06"},
    {"KeyT", KEY_T, "AD05"}, {"KeyO", KEY_O, "AD09"}, {"KeyU", KEY_U, "AD07"}, {"KeyI", KEY_I, "AD08"},
    {"KeyP", KEY_P, "AD10"}, {"KeyL", KEY_L, "AC09"}, {"KeyJ", KEY_J, "AC07"}, {"KeyK", KEY_K, "AC08"},
    {"KeyN", KEY_N, "AB06"}, {"KeyM", KEY_M, "AB07"}, {"Digit1", KEY_1, "AE01"}, {"Digit2", KEY_2, "AE02"},
    {"Digit3", KEY_3, "AE03"}, {"Digit4", KEY_4, "AE04"}, {"Digit5", KEY_5, "AE05"}, {"Digit6", KEY_6, "AE06"},
    {"Digit7", KEY_7, "AE07"}, {"Digit8", KEY_8, "AE08"}, {"Digit9", KEY_9, "AE09"}, {"Digit0", KEY_0, "AE10"},
    {"Minus", KEY_MINUS, "AE11"}, {"Equal", KEY_EQUAL, "AE12"}, {"BracketLeft", KEY_LEFTBRACE, "AD11"},
    {"BracketRight", KEY_RIGHTBRACE, "AD12"}, {"Backslash", KEY_BACKSLASH, "BKSL"},
    {"Semicolon", KEY_SEMICOLON, "AC10"}, {"Quote", KEY_APOSTROPHE, "AC11"}, {"Comma", KEY_COMMA, "AB08"},
    {"Period", KEY_DOT, "AB09"}, {"Slash", KEY_SLASH, "AB10"}, {"Backquote", KEY_GRAVE, "TLDE"},
    {"Space", KEY_SPACE, "SPCE"}, {"Tab", KEY_TAB, "TAB"}, {"Backspace", KEY_BACKSPACE, "BKSP"},
    {"Enter", KEY_ENTER, "RTRN"}, {"NumpadEnter", KEY_KPENTER, "KPEN"}, {"Escape", KEY_ESC, "ESC"},
    {"Insert", KEY_INSERT, "INS"}, {"Delete", KEY_DELETE, "DELE"}, {"Home", KEY_HOME, "HOME"},
    {"End", KEY_END, "END"}, {"PageUp", KEY_PAGEUP, "PGUP"}, {"PageDown", KEY_PAGEDOWN, "PGDN"},
    {"ArrowUp", KEY_UP, "UP"}, {"ArrowDown", KEY_DOWN, "DOWN"}, {"ArrowLeft", KEY_LEFT, "LEFT"},
    {"ArrowRight", KEY_RIGHT, "RGHT"}, {"F1", KEY_F1, "FK01"}, {"F2", KEY_F2, "FK02"}, {"F3", KEY_F3, "FK03"},
    {"F4", KEY_F4, "FK04"}, {"F5", KEY_F5, "FK05"}, {"F6", KEY_F6, "FK06"}, {"F7", KEY_F7, "FK07"},
    {"F8", KEY_F8, "FK08"}, {"F9", KEY_F9, "FK09"}, {"F10", KEY_F10, "FK10"}, {"F11", KEY_F11, "FK11"},
    {"F12", KEY_F12, "FK12"}, {"F13", KEY_F13, "FK13"}, {"F14", KEY_F14, "FK14"}, {"F15", KEY_F15, "FK15"},
    {"F16", KEY_F16, "FK16"}, {"F17", KEY_F17, "FK17"}, {"F18", KEY_F18, "FK18"}, {"F19", KEY_F19, "FK19"},
    {"F20", KEY_F20, "FK20"}, {"CapsLock", KEY_CAPSLOCK, "CAPS"}, {"NumLock", KEY_NUMLOCK, "NMLK"},
    {"ScrollLock", KEY_SCROLLLOCK, "SCLK"}, {"ShiftLeft", KEY_LEFTSHIFT, "LFSH"},
    {"ShiftRight", KEY_RIGHTSHIFT, "RTSH"}, {"ControlLeft", KEY_LEFTCTRL, "LCTL"},
    {"ControlRight", KEY_RIGHTCTRL, "RCTL"}, {"AltLeft", KEY_LEFTALT, "LALT"}, {"AltRight", KEY_RIGHTALT, "RALT"},
    {"MetaLeft", KEY_LEFTMETA, "LWIN"}, {"MetaRight", KEY_RIGHTMETA, "RWIN"}, {"OSLeft", KEY_LEFTMETA, "LWIN"},
    {"OSRight", KEY_RIGHTMETA, "RWIN"}, {"ContextMenu", KEY_COMPOSE, "COMP"}, {"Numpad0", KEY_KP0, "KP0"},
    {"Numpad1", KEY_KP1, "KP1"}, {"Numpad2", KEY_KP2, "KP2"}, {"Numpad3", KEY_KP3, "KP3"},
    {"Numpad4", KEY_KP4, "KP4"}, {"Numpad5", KEY_KP5, "KP5"}, {"Numpad6", KEY_KP6, "KP6"},
    {"Numpad7", KEY_KP7, "KP7"}, {"Numpad8", KEY_KP8, "KP8"}, {"Numpad9", KEY_KP9, "KP9"},
    {"NumpadDecimal", KEY_KPDOT, "KPDL"}, {"NumpadAdd", KEY_KPPLUS, "KPAD"},
    {"NumpadSubtract", KEY_KPMINUS, "KPSU"}, {"NumpadMultiply", KEY_KPASTERISK, "KPMU"},
    {"NumpadDivide", KEY_KPSLASH, "KPDV"}, {"NumpadEqual", KEY_KPEQUAL, "KPEQ"},
    {"PrintScreen", KEY_SYSRQ, "PRSC"}, {"Pause", KEY_PAUSE, "PAUS"}, {"IntlBackslash", KEY_102ND, "LSGT"},
    {"IntlRo", KEY_RO, "AB11"}, {"IntlYen", KEY_YEN, "AE13"},
}};

}  // namespace

// The table is static, so the span stays valid for the whole run. An evdev code may occur twice,
// as KEY_LEFTMETA does under "MetaLeft" and "OSLeft", so a search by code has to expect more than
// one name.
std::span<const KeyCodeEntry> keyCodeTable() { return kTable; }

// The match is exact and case-sensitive: "KeyA" gives KEY_A, while "keya", "a" or a key outside
// the table such as "F21" gives nothing. The search is linear, so the order of the rows does not
// matter as long as the names are unique.
std::optional<std::uint16_t> evdevCodeFor(std::string_view domCode) {
    auto it = std::find_if(kTable.begin(), kTable.end(), [&](const KeyCodeEntry& e) { return e.domCode == domCode; });
    if (it == kTable.end()) return std::nullopt;
    return it->evdevCode;
}

}  // namespace korvalinth::input
