#pragma once

#include "platform/capture/DisplayCapturer.h"
#include "platform/runtime/Asio.h"
#include "platform/webrtc/PeerConnection.h"

#include <memory>
#include <optional>
#include <string>
#include <stdexcept>

namespace korvalinth {

// Captures the first display (the primary monitor) into a video source.
class ScreenCapture {
public:
    class CaptureError : public std::runtime_error {
    public:
        enum class Case { noDisplaysAvailable, permissionDenied };
        explicit CaptureError(Case c);
        Case kind() const noexcept { return case_; }

    private:
        Case case_;
    };

    ScreenCapture(std::shared_ptr<webrtc::VideoSource> videoSource, std::shared_ptr<capture::DisplayCapturer> capturer);
    ~ScreenCapture();

    // Runs on the caller's executor; returns once frames flow. The frame size
    // is the display's, with width and height each capped; `fps` caps the rate.
    // Fails with CaptureError, CaptureStartError or, for fps < 1, invalid_argument.
    awaitable<void> start(int maxWidth, int maxHeight, int fps);
    // Never fails; does nothing when not running.
    awaitable<void> stop();
    bool isRunning() const noexcept { return stream_ != nullptr; }
    // The error that stopped a running capture, once one has.
    std::optional<std::string> failure() const { return stream_ ? stream_->failure() : std::nullopt; }

private:
    std::shared_ptr<webrtc::VideoSource> videoSource_;
    std::shared_ptr<capture::DisplayCapturer> capturer_;
    std::unique_ptr<capture::DisplayStream> stream_;
};

}  // namespace korvalinth
