#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvalinth::input {

// One key of the controller's keyboard: its DOM code, the Linux evdev code
// posted for it, and the XKB name of that key in the evdev keymap.
struct KeyCodeEntry {
    std::string_view domCode;
    std::uint16_t evdevCode;
    std::string_view xkbName;
};

// The 118 DOM codes that have a key.
std::span<const KeyCodeEntry> keyCodeTable();

// The evdev code of a DOM code; nothing for a code without a key.
std::optional<std::uint16_t> evdevCodeFor(std::string_view domCode);

}  // namespace korvalinth::input
