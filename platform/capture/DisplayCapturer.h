#pragma once

#include "platform/webrtc/PeerConnection.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace korvalinth::capture {

// A monitor's place on the screen, in pixels.
struct DisplayArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

enum class DisplayProblem {
    unreadable,  // the display cannot be opened or read
    noDisplays,  // it lists no monitor
};

using FrameHandler = std::function<void(const webrtc::VideoFrame&)>;

// One running capture; destroying it stops the capture (never destroy it on
// a capture thread).
class DisplayStream {
public:
    virtual ~DisplayStream() = default;
    // The error that stopped the capture after its start, once one has;
    // callable from any thread.
    virtual std::optional<std::string> failure() { return std::nullopt; }
};

class CaptureStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The platform's display capture: which monitor to capture, and a stream of
// its frames scaled to a given size at a frame-rate cap. Frames are handed to
// `onFrame` on the capture's own thread, one at a time.
class DisplayCapturer {
public:
    virtual ~DisplayCapturer() = default;
    virtual std::variant<DisplayArea, DisplayProblem> primaryDisplay() = 0;
    // Throws CaptureStartError.
    virtual std::unique_ptr<DisplayStream> start(const DisplayArea& area, int width, int height, int fps,
                                                 FrameHandler onFrame) = 0;
};

}  // namespace korvalinth::capture
