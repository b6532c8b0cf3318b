// Runs on the test environment's Xvfb (one 1920x1080 monitor).

#include "platform/capture/X11DisplayCapture.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace korvalinth::capture {
namespace {

TEST(X11DisplayCapture, FindsThePrimaryMonitor) {
    X11DisplayCapturer capturer;
    auto display = capturer.primaryDisplay();
    ASSERT_TRUE(std::holds_alternative<DisplayArea>(display));
    const auto& area = std::get<DisplayArea>(display);
    EXPECT_EQ(area.x, 0);
    EXPECT_EQ(area.y, 0);
    EXPECT_EQ(area.width, 1920);
    EXPECT_EQ(area.height, 1080);
}

TEST(X11DisplayCapture, AnUnreachableDisplayIsUnreadable) {
    std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", ":987", 1);
    X11DisplayCapturer capturer;
    auto display = capturer.primaryDisplay();
    setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_TRUE(std::holds_alternative<DisplayProblem>(display));
    EXPECT_EQ(std::get<DisplayProblem>(display), DisplayProblem::unreadable);
}

TEST(X11DisplayCapture, StreamsScaledFramesAtTheRateCap) {
    X11DisplayCapturer capturer;
    std::mutex mutex;
    std::condition_variable changed;
    int frames = 0, width = 0, height = 0;
    auto started = std::chrono::steady_clock::now();
    auto stream = capturer.start({0, 0, 1920, 1080}, 640, 360, 10, [&](const webrtc::VideoFrame& frame) {
        GstVideoInfo info;
        gst_video_info_from_caps(&info, gst_sample_get_caps(frame.sample()));
        std::lock_guard lock(mutex);
        ++frames;
        width = GST_VIDEO_INFO_WIDTH(&info);
        height = GST_VIDEO_INFO_HEIGHT(&info);
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return frames >= 10; }));
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 360);
    EXPECT_GE(elapsed, std::chrono::milliseconds(800)) << "ten frames at 10 fps take about a second";
    lock.unlock();
    stream.reset();
}

}  // namespace
}  // namespace korvalinth::capture
