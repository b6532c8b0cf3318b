/*
 * Turns injected input into text lines held in memory, next to the current pointer and the code
 * points of each typed text. Input methods format their line and hand it to record, the one place
 * that appends to the event list. The mutex is not recursive and record takes it itself, so a
 * method that also changes the pointer or the typed texts must release it before calling record.
 */
#include "platform/input/RecordingInjector.h"

#include <unicode/unistr.h>

#include <sstream>
#include <utility>

namespace korvalinth::input {
namespace {

// Stream formatting drops trailing zeros, so 10.0 gives "10" and 10.5 stays "10.5"; std::to_string
// would give "10.000000".
std::string pointText(Point p) {
    std::ostringstream out;
    out << p.x << ',' << p.y;
    return out.str();
}

const char* buttonName(MouseButton b) {
    switch (b) {
        case MouseButton::left: return "left";
        case MouseButton::right: return "right";
        case MouseButton::center: return "center";
    }
    return "?";
}

}  // namespace

Point RecordingInjector::pointerLocation() {
    std::lock_guard guard(mutex_);
    return pointer_;
}

// Adds no event, so a test can place the pointer without a move line appearing.
void RecordingInjector::setPointerLocation(Point at) {
    std::lock_guard guard(mutex_);
    pointer_ = at;
}

void RecordingInjector::movePointer(Point at) {
    {
        std::lock_guard guard(mutex_);
        pointer_ = at;
    }
    record("move " + pointText(at));
}

void RecordingInjector::postButton(MouseButton button, bool down, Point at) {
    record(std::string(down ? "down " : "up ") + buttonName(button) + " " + pointText(at));
}

void RecordingInjector::scroll(ScrollUnit unit, std::int32_t vertical, std::int32_t horizontal) {
    record(std::string("scroll ") + (unit == ScrollUnit::lines ? "lines" : "pixels") + " v=" +
           std::to_string(vertical) + " h=" + std::to_string(horizontal));
}

void RecordingInjector::postKey(std::uint16_t evdevCode, bool down) {
    record("key " + std::to_string(evdevCode) + (down ? " down" : " up"));
}

void RecordingInjector::typeText(std::u32string_view text) {
    {
        std::lock_guard guard(mutex_);
        typed_.emplace_back(text);
    }
    std::string bytes;
    // The conversion replaces invalid code points, so the event line can differ from the exact
    // input kept in typed_.
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()))
        .toUTF8String(bytes);
    record("text " + bytes);
}

std::vector<std::string> RecordingInjector::takeEvents() {
    std::lock_guard guard(mutex_);
    // Empties the event list only; typed_ keeps growing across calls.
    return std::exchange(events_, {});
}

std::vector<std::u32string> RecordingInjector::typedTexts() const {
    std::lock_guard guard(mutex_);
    return typed_;
}

void RecordingInjector::record(std::string line) {
    std::lock_guard guard(mutex_);
    events_.push_back(std::move(line));
}

}  // namespace korvalinth::input
