#pragma once

// A small X client for input tests: a window over the whole screen that holds
// the keyboard (a grab) and records the key, button and motion events it gets,
// and the text its keys type under the current keymap.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct _XDisplay;

namespace korvalinth::testing {

struct XInputEvent {
    enum class Kind { keyPress, keyRelease, buttonPress, buttonRelease, motion };
    Kind kind;
    unsigned detail = 0;  // keycode or button
    int x = 0;            // root coordinates (buttons and motion)
    int y = 0;
    std::chrono::system_clock::time_point read{};  // when this client read it
};

class XEventRecorder {
public:
    XEventRecorder();
    ~XEventRecorder();
    XEventRecorder(const XEventRecorder&) = delete;
    XEventRecorder& operator=(const XEventRecorder&) = delete;

    // Reads events until `done` holds or `limit` passes; returns `done()`.
    // With a `lag`, reads only that often, as a busy client would.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5),
                   std::chrono::milliseconds lag = std::chrono::milliseconds(0));
    // Reads the events that arrive within `period`.
    void collectFor(std::chrono::milliseconds period);

    std::vector<XInputEvent>& events() { return events_; }
    // UTF-8 text of the key presses so far.
    const std::string& typed() const { return typed_; }
    void clear();
    // Keycodes that the server reports as down now.
    std::vector<unsigned> keysDown();

private:
    void readPending();
    unsigned long currentKeysym(unsigned keycode, unsigned state);

    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
    std::vector<XInputEvent> events_;
    std::string typed_;
};

}  // namespace korvalinth::testing
