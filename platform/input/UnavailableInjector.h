#pragma once

#include "platform/input/InputInjector.h"

namespace korvalinth::input {

// Stands in when the desktop takes no synthetic input (no X display, or one
// without XTest): every event is dropped.
class UnavailableInjector final : public InputInjector {
public:
    Point pointerLocation() override { return {}; }
    void movePointer(Point) override {}
    void postButton(MouseButton, bool, Point) override {}
    void scroll(ScrollUnit, std::int32_t, std::int32_t) override {}
    void postKey(std::uint16_t, bool) override {}
    void typeText(std::u32string_view) override {}
};

}  // namespace korvalinth::input
