// Runs on the test environment's Xvfb (one 1920x1080 monitor).

#include "platform/capture/X11DisplayCapture.h"
#include "support/FakeXDisplay.h"
#include "support/PrivateXDisplay.h"
#include "support/ScreenPainter.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// After the headers above: Xlib's macros clash with theirs.
#include <X11/Xlib.h>

namespace korvalinth::capture {
namespace {

TEST(X11DisplayCapture, FindsThePrimaryMonitor) {
    X11DisplayCapturer capturer;
    auto display = capturer.primaryDisplay();
    // The result holds either an area or a problem. Checking first makes a failure readable, where
    // std::get alone would throw.
    ASSERT_TRUE(std::holds_alternative<DisplayArea>(display));
    const auto& area = std::get<DisplayArea>(display);
    EXPECT_EQ(area.x, 0);
    EXPECT_EQ(area.y, 0);
    EXPECT_EQ(area.width, 1920);
    EXPECT_EQ(area.height, 1080);
}

TEST(X11DisplayCapture, AnUnreachableDisplayIsUnreadable) {
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", ":987", 1);
    X11DisplayCapturer capturer;
    auto display = capturer.primaryDisplay();
    // Restored before the assertions: a failed ASSERT leaves the test at once, and later tests in
    // this process would then look for the wrong display.
    setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_TRUE(std::holds_alternative<DisplayProblem>(display));
    EXPECT_EQ(std::get<DisplayProblem>(display), DisplayProblem::unreadable);
}

// A display that takes the connection and never answers is unreadable once
// the capture's limit has run out: it does not hold the caller for good.
TEST(X11DisplayCapture, ADisplayThatNeverAnswersIsUnreadable) {
    testing::FakeXDisplay silent(4090, testing::FakeXDisplay::Mode::silent);
    auto display = X11DisplayCapturer(silent.name()).primaryDisplay();
    ASSERT_TRUE(std::holds_alternative<DisplayProblem>(display));
    EXPECT_EQ(std::get<DisplayProblem>(display), DisplayProblem::unreadable);
}

TEST(X11DisplayCapture, StreamsScaledFramesAtTheRateCap) {
    testing::ScreenPainter painter;
    X11DisplayCapturer capturer;
    std::mutex mutex;
    std::condition_variable changed;
    int frames = 0, width = 0, height = 0, fpsN = 0, fpsD = 0;
    auto started = std::chrono::steady_clock::now();
    auto stream = capturer.start({0, 0, 1920, 1080}, 640, 360, 10, [&](const webrtc::VideoFrame& frame) {
        GstVideoInfo info;
        gst_video_info_from_caps(&info, gst_sample_get_caps(frame.sample()));
        std::lock_guard lock(mutex);
        ++frames;
        width = GST_VIDEO_INFO_WIDTH(&info);
        height = GST_VIDEO_INFO_HEIGHT(&info);
        fpsN = GST_VIDEO_INFO_FPS_N(&info);
        fpsD = GST_VIDEO_INFO_FPS_D(&info);
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return frames >= 10; }));
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 360);
    // A frame without its rate makes x264 treat the stream as variable-rate
    // and hold every frame back by one.
    EXPECT_EQ(fpsN, 10);
    EXPECT_EQ(fpsD, 1);
    EXPECT_GE(elapsed, std::chrono::milliseconds(800)) << "ten frames at 10 fps take about a second";
    lock.unlock();
    stream.reset();
}

// Moves the pointer back and forth along a line while it lives.
class PointerMover {
public:
    PointerMover() : thread_([this] { move(); }) {}
    ~PointerMover() {
        stop_ = true;
        thread_.join();
    }

private:
    void move() {
        // The thread opens its own connection rather than sharing one. If that fails it simply
        // ends, and the destructor's join still works.
        Display* display = XOpenDisplay(nullptr);
        if (!display) return;
        for (int step = 0; !stop_; ++step) {
            // x runs from 400 to 599 and then starts again: step 199 gives 599 and step 200 gives
            // 400.
            XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 400 + step % 200, 300);
            // Xlib buffers requests, so without this the moves would not reach the server one by
            // one.
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        XCloseDisplay(display);
    }

    // Must stay above the thread: the thread starts during construction and reads this flag at
    // once, so the flag has to be initialised first.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The frames that a 30 fps capture of the whole display sends over two
// seconds while `activity` runs (it returns what keeps the screen changing).
int framesOverTwoSeconds(const std::function<std::shared_ptr<void>()>& activity) {
    X11DisplayCapturer capturer;
    std::atomic<int> frames{0};
    auto stream = capturer.start({0, 0, 1920, 1080}, 1920, 1080, 30, [&](const webrtc::VideoFrame&) { ++frames; });
    // The first frames go out whatever the screen shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A shared_ptr<void> keeps the deleter of the object it was made from, so the painter or mover
    // is properly stopped when this goes out of scope.
    auto running = activity();
    int before = frames;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Taken as a difference, so the frames of the start-up phase do not count.
    int sent = frames - before;
    stream.reset();
    return sent;
}

TEST(X11DisplayCapture, SendsFramesWhileTheScreenOrThePointerChanges) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>()> activity;
        int fewest;
        // A changing screen at 30 fps gives about 60 frames in two seconds. The limit of 61 allows
        // one on the boundary, and 40 leaves room for a slow machine; a still screen gives about
        // four.
        int most;
    } cases[] = {
        // Only the frames that keep the stream alive, two a second.
        {"still screen", [] { return std::shared_ptr<void>(); }, 2, 8},
        {"painted corner", [] { return std::shared_ptr<void>(std::make_shared<testing::ScreenPainter>()); }, 40, 61},
        {"pointer motion", [] { return std::shared_ptr<void>(std::make_shared<PointerMover>()); }, 40, 61},
    };
    for (const auto& c : cases) {
        int sent = framesOverTwoSeconds(c.activity);
        EXPECT_GE(sent, c.fewest) << c.name;
        EXPECT_LE(sent, c.most) << c.name;
    }
}

// Frames from a capture of `display`, counted.
struct CountedCapture {
    explicit CountedCapture(const std::string& display, int fps = 10)
        : stream(X11DisplayCapturer(display).start({0, 0, 640, 480}, 640, 480, fps,
                                                   [this](const webrtc::VideoFrame&) { ++frames; })) {}
    std::atomic<int> frames{0};
    std::unique_ptr<DisplayStream> stream;
};

// The shared memory and the change events are the quick way, not the only
// one: without them the pixels come in the replies, and every frame interval
// counts as a change.
TEST(X11DisplayCapture, StreamsFromADisplayWithoutTheExtensionsItPrefers) {
    for (const char* extension : {"MIT-SHM", "DAMAGE"}) {
        testing::PrivateXDisplay display(640, 480, true, {"-extension", extension});
        CountedCapture capture(display.name());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_GE(capture.frames, 7) << "without " << extension << ": a moving pattern at 10 fps";
        EXPECT_FALSE(capture.stream->failure()) << extension;
    }
}

// A display that goes away or stops answering ends the stream with its
// cause, and the stream can still be destroyed.
TEST(X11DisplayCapture, ADisplayLostWhileStreamingIsTheStreamsFailure) {
    struct Case {
        int signal;
        const char* failure;
    } cases[] = {
        {SIGKILL, "the connection to the display was lost"},
        {SIGSTOP, "the display stopped answering"},
    };
    for (const auto& c : cases) {
        testing::PrivateXDisplay display(640, 480, true);
        CountedCapture capture(display.name());
        for (int waited = 0; capture.frames == 0 && waited < 50; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_GT(capture.frames, 0) << c.failure;
        display.signalServer(c.signal);
        std::optional<std::string> failure;
        for (int waited = 0; !failure && waited < 150; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            failure = capture.stream->failure();
        }
        EXPECT_EQ(failure.value_or("none within 15 s"), c.failure);
        capture.stream.reset();
    }
}

}  // namespace
}  // namespace korvalinth::capture
