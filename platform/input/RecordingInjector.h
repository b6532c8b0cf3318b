#pragma once

#include "platform/input/InputInjector.h"

#include <mutex>
#include <string>
#include <vector>

namespace korvalinth::input {

// Test double: records every event as one line of text and keeps a pointer
// location that moves with the injected moves.
//   "move 10,20"  "down left 10,20"  "up center 1,2"  "scroll lines v=-3 h=0"
//   "key 30 down"  "text <UTF-8>"
class RecordingInjector final : public InputInjector {
public:
    Point pointerLocation() override;
    void movePointer(Point at) override;
    void postButton(MouseButton button, bool down, Point at) override;
    void scroll(ScrollUnit unit, std::int32_t vertical, std::int32_t horizontal) override;
    void postKey(std::uint16_t evdevCode, bool down) override;
    void typeText(std::u32string_view text) override;

    void setPointerLocation(Point at);
    // The events recorded since the last call, oldest first.
    std::vector<std::string> takeEvents();
    // The code points of each typeText call so far.
    std::vector<std::u32string> typedTexts() const;

private:
    void record(std::string line);

    mutable std::mutex mutex_;
    Point pointer_;
    std::vector<std::string> events_;
    std::vector<std::u32string> typed_;
};

}  // namespace korvalinth::input
