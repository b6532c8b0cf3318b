/*
 * Drives a screen capture against a fake capturer that records what it was asked to start, so no
 * real display is needed. Each case builds a fresh capturer and capture over the fixture's shared
 * video source, starts it through the fixture's helper, then compares the recorded request and the
 * running state. The cases cover the frame size, the translation of display problems into capture
 * errors, and calls that must have no effect.
 */
#include "session/ScreenCapture.h"

#include "platform/capture/FakeDisplayCapturer.h"
#include "platform/webrtc/FakePeerConnection.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

namespace korvalinth {
namespace {

using capture::DisplayArea;
using capture::DisplayProblem;
using capture::FakeDisplayCapturer;

class ScreenCaptureTest : public ::testing::Test {
protected:
    // Runs the coroutine to its end before returning and lets its exceptions through to the
    // caller, which the failure tests depend on.
    void start(ScreenCapture& capture, int maxWidth, int maxHeight, int fps) {
        testing::runOnMain(runtime_, [&]() -> awaitable<void> { co_await capture.start(maxWidth, maxHeight, fps); });
    }
    std::shared_ptr<webrtc::VideoSource> source_ = std::make_shared<webrtc::FakePeerConnection::NullVideoSource>();
    runtime::Runtime runtime_;
};

TEST_F(ScreenCaptureTest, FrameSizeIsTheDisplaysCappedPerSide) {
    struct Case {
        DisplayArea display;
        int expectedWidth, expectedHeight;
    };
    // Each side is capped alone and the aspect ratio is not kept: 3000x1000 under 2560x1440
    // becomes min(3000, 2560) by min(1000, 1440), so 2560x1000.
    const Case cases[] = {
        {{0, 0, 1920, 1080}, 1920, 1080},
        {{1920, 0, 3840, 2160}, 2560, 1440},
        {{0, 0, 3000, 1000}, 2560, 1000},
        {{0, 0, 1280, 1600}, 1280, 1440},
    };
    for (const auto& c : cases) {
        auto capturer = std::make_shared<FakeDisplayCapturer>(c.display);
        ScreenCapture capture(source_, capturer);
        start(capture, 2560, 1440, 30);
        // Fatal, because the checks below index the first element.
        ASSERT_EQ(capturer->started.size(), 1u);
        EXPECT_EQ(capturer->started[0].width, c.expectedWidth);
        EXPECT_EQ(capturer->started[0].height, c.expectedHeight);
        EXPECT_EQ(capturer->started[0].fps, 30);
        EXPECT_EQ(capturer->started[0].area.x, c.display.x) << "the primary display is the one captured";
        EXPECT_TRUE(capture.isRunning());
    }
}

TEST_F(ScreenCaptureTest, DisplayProblemsBecomeCaptureErrors) {
    struct Case {
        DisplayProblem problem;
        ScreenCapture::CaptureError::Case expected;
        const char* description;
    };
    const Case cases[] = {
        {DisplayProblem::noDisplays, ScreenCapture::CaptureError::Case::noDisplaysAvailable, "No displays available"},
        {DisplayProblem::unreadable, ScreenCapture::CaptureError::Case::permissionDenied,
         "Screen recording permission denied"},
    };
    for (const auto& c : cases) {
        auto capturer = std::make_shared<FakeDisplayCapturer>(c.problem);
        ScreenCapture capture(source_, capturer);
        try {
            start(capture, 2560, 1440, 30);
            // Without this, a start that returned normally would skip the handler and go
            // unnoticed.
            ADD_FAILURE() << "no failure for " << c.description;
        } catch (const ScreenCapture::CaptureError& error) {
            EXPECT_EQ(error.kind(), c.expected);
            EXPECT_STREQ(error.what(), c.description);
        }
        // The problem has to surface before the capturer is asked to start anything.
        EXPECT_TRUE(capturer->started.empty());
        EXPECT_FALSE(capture.isRunning());
    }
}

TEST_F(ScreenCaptureTest, StopBeforeStartDoesNothingAndAFrameRateBelowOneIsRefused) {
    auto capturer = std::make_shared<FakeDisplayCapturer>(DisplayArea{0, 0, 800, 600});
    ScreenCapture capture(source_, capturer);
    testing::runOnMain(runtime_, [&]() -> awaitable<void> { co_await capture.stop(); });
    EXPECT_FALSE(capture.isRunning());
    // A bad frame rate is a caller's error, so it arrives as std::invalid_argument and not as a
    // CaptureError, again before the capturer is started.
    EXPECT_THROW(start(capture, 2560, 1440, 0), std::invalid_argument);
    EXPECT_TRUE(capturer->started.empty());
}

}  // namespace
}  // namespace korvalinth
