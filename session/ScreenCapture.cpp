/*
 * Streams the primary display into a WebRTC video source. Starting looks up the display, turns a
 * reported problem into a CaptureError, caps the frame size and keeps the stream the capturer
 * returns; frames then pass from the capturer's callback straight into the source. Holding that
 * stream is what counts as running, and stopping means dropping it.
 */
#include "session/ScreenCapture.h"

#include <algorithm>

namespace korvalinth {
namespace {
const char* describe(ScreenCapture::CaptureError::Case c) {
    switch (c) {
    case ScreenCapture::CaptureError::Case::noDisplaysAvailable: return "No displays available";
    // Leaves the switch for the final return, which also covers a value outside the enum.
    case ScreenCapture::CaptureError::Case::permissionDenied: break;
    }
    return "Screen recording permission denied";
}
}  // namespace

ScreenCapture::CaptureError::CaptureError(Case c) : std::runtime_error(describe(c)), case_(c) {}

ScreenCapture::ScreenCapture(std::shared_ptr<webrtc::VideoSource> videoSource,
                             std::shared_ptr<capture::DisplayCapturer> capturer)
    : videoSource_(std::move(videoSource)), capturer_(std::move(capturer)) {}

ScreenCapture::~ScreenCapture() = default;

awaitable<void> ScreenCapture::start(int maxWidth, int maxHeight, int fps) {
    if (fps < 1) throw std::invalid_argument("fps must be at least 1");
    auto display = capturer_->primaryDisplay();
    if (auto* problem = std::get_if<capture::DisplayProblem>(&display)) {
        // Any problem other than noDisplays is reported as permissionDenied.
        throw CaptureError(*problem == capture::DisplayProblem::noDisplays ? CaptureError::Case::noDisplaysAvailable
                                                                           : CaptureError::Case::permissionDenied);
    }
    const auto& area = std::get<capture::DisplayArea>(display);
    // Each side is capped on its own: a 3840x1080 display under caps of 2560x1440 asks for
    // 2560x1080.
    auto width = std::min(maxWidth, area.width);
    auto height = std::min(maxHeight, area.height);
    // The callback holds its own reference to the source, so it does not depend on this object. If
    // start throws, stream_ keeps its earlier value.
    stream_ = capturer_->start(area, width, height, fps,
                               [source = videoSource_](const webrtc::VideoFrame& frame) { source->pushFrame(frame); });
    co_return;
}

awaitable<void> ScreenCapture::stop() {
    stream_.reset();
    co_return;
}

}  // namespace korvalinth
