// Screen-to-browser delay of the whole video path, for H.264 and VP8 at
// 1080p30 (the test environment's display) and for a 4K display (a private
// Xvfb; the session sends it at 2560x1440): a window on the display shows the
// current time as 32 blocks, the host (PeerSession, X11 capture, encoder,
// webrtcbin) sends the screen to headless Chromium, and the page reads the
// time back from each decoded frame. Reports the delay's median and p95, the
// frames whose time could not be read, the frames per second the browser
// decoded while the time changed, and the host's CPU for the one stream (one
// core = 100): this process without the painter's thread.
// The time is painted every 2 ms, so each frame's delay runs from its grab
// (give or take 2 ms): the path's own delay. In the sparse_changes cases it
// is painted every 50 to 150 ms and only the first frame showing each new
// time counts: the delay that a keystroke's echo has, the wait for the
// screen's read included.
// Run under tools/in-test-env (it needs the namespace, Xvfb and node).

#include "BenchmarkRun.h"
#include "support/PrivateXDisplay.h"
#include "support/BrowserHost.h"
#include "support/RunOnMain.h"

#include <X11/Xlib.h>
#include <boost/algorithm/string/predicate.hpp>
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <random>
#include <thread>

namespace korvalinth {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Paints the wall-clock milliseconds (low 32 bits) at the top left of the
// screen, a white block for each one bit: as often as the display takes it,
// or, `sparse`, now and then (every 50 to 150 ms, as typing changes a
// screen), out of step with any frame timer. Blocks are `block` pixels wide,
// so that they are 16 pixels in the frames sent.
class TimePainter {
public:
    TimePainter(int block, bool sparse) : block_(block), sparse_(sparse), thread_([this] { paint(); }) {}
    ~TimePainter() {
        stop_ = true;
        thread_.join();
    }

    // The CPU time the painting has taken so far.
    double cpuSeconds() {
        clockid_t clock;
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0) return 0;
        return seconds(clock);
    }

    static double seconds(clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    }

private:
    void paint() {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return;
        int screen = DefaultScreen(display);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(display, screen);
        Window window = XCreateWindow(display, RootWindow(display, screen), 0, 0, 32 * block_, block_, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display, window);
        GC white = XCreateGC(display, window, 0, nullptr);
        GC black = XCreateGC(display, window, 0, nullptr);
        XSetForeground(display, white, WhitePixel(display, screen));
        XSetForeground(display, black, BlackPixel(display, screen));
        std::minstd_rand random(std::random_device{}());
        std::uniform_int_distribution<int> pause(50, 150);
        while (!stop_) {
            auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            auto value = std::uint32_t(now);
            for (int bit = 0; bit < 32; ++bit)
                XFillRectangle(display, window, (value >> (31 - bit)) & 1 ? white : black, bit * block_, 0, block_,
                               block_);
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(sparse_ ? pause(random) : 2));
        }
        XFreeGC(display, white);
        XFreeGC(display, black);
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }

    int block_;
    bool sparse_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The CPU time of the host's threads: every thread of this process but the painter's.
double hostCpuSeconds(TimePainter& painter) {
    return TimePainter::seconds(CLOCK_PROCESS_CPUTIME_ID) - painter.cpuSeconds();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// `displayWidth` 0: the test environment's display (1920x1080); otherwise a
// private display of that size, sent at 2560x1440 at most. `sparse`: the
// screen changes now and then, and each change is timed to the first frame
// that shows it.
void ScreenToBrowser(benchmark::State& state, const char* codec, int displayWidth, int displayHeight, bool sparse) {
    std::unique_ptr<testing::PrivateXDisplay> ownDisplay;
    if (displayWidth > 0) ownDisplay = std::make_unique<testing::PrivateXDisplay>(displayWidth, displayHeight, false);
    testing::VideoSize sent;
    int block = displayWidth > sent.width ? 16 * displayWidth / sent.width : 16;
    runtime::Runtime runtime;
    TimePainter painter(block, sparse);
    std::vector<double> delays;
    double cpu = 0, wall = 0, receivedFps = 0;
    std::int64_t unread = 0;
    std::string negotiated;  // the video codec the browser reports, as a MIME type
    for (auto _ : state) {
        json::object options{{"codec", codec},
                             {"delay", true},
                             {"changesOnly", sparse},
                             {"delaySamples", bench::smokeRun() ? 30 : 300}};
        testing::ChildProcess browser(
            {"node", KORVALINTH_SOURCE_DIR "/tests/e2e/webrtc-controller.mjs", json::serialize(options)});
        std::shared_ptr<PeerSession> session;
        double cpuStart = 0;
        Clock::time_point wallStart;
        testing::runOnMain(
            runtime,
            [&]() -> awaitable<void> {
                co_await testing::serveBrowser(
                    browser, runtime.pool(), {}, session, [&](const std::string& type, const json::object& message) {
                        if (type == "video") {  // the stream runs: measure from here
                            if (const auto* reported = message.if_contains("codec"); reported && reported->is_string())
                                negotiated = reported->as_string();
                            cpuStart = hostCpuSeconds(painter);
                            wallStart = Clock::now();
                        } else if (type == "delay") {
                            cpu = hostCpuSeconds(painter) - cpuStart;
                            wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
                            for (const auto& sample : message.at("samples").as_array())
                                delays.push_back(sample.to_number<double>());
                            unread += message.at("unread").to_number<std::int64_t>();
                            receivedFps = message.at("fps").to_number<double>();
                        }
                    });
                if (session) co_await session->close();
            },
            std::chrono::seconds(90));
    }
    // A figure for one codec must not come from a stream of another.
    if (!boost::iequals(negotiated, std::string("video/") + codec)) {
        state.SkipWithError(("the browser decoded \"" + negotiated + "\", not " + codec).c_str());
        return;
    }
    state.SetLabel(negotiated);
    if (delays.empty()) {
        state.SkipWithError(("no frame was read back (" + std::to_string(unread) + " unread)").c_str());
        return;
    }
    state.counters["delay_p50_ms"] = percentile(delays, 0.5);
    state.counters["delay_p95_ms"] = percentile(delays, 0.95);
    state.counters["samples"] = double(delays.size());
    state.counters["unread_frames"] = double(unread);
    state.counters["received_fps"] = receivedFps;
    state.counters["host_cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
}

BENCHMARK_CAPTURE(ScreenToBrowser, h264_1080p30, "h264", 0, 0, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ScreenToBrowser, vp8_1080p30, "vp8", 0, 0, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ScreenToBrowser, h264_4k_sent_1440p30, "h264", 3840, 2160, false)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ScreenToBrowser, vp8_4k_sent_1440p30, "vp8", 3840, 2160, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ScreenToBrowser, h264_1080p30_sparse_changes, "h264", 0, 0, true)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ScreenToBrowser, vp8_1080p30_sparse_changes, "vp8", 0, 0, true)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ScreenToBrowser, h264_4k_sent_1440p30_sparse_changes, "h264", 3840, 2160, true)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(ScreenToBrowser, vp8_4k_sent_1440p30_sparse_changes, "vp8", 3840, 2160, true)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace korvalinth
