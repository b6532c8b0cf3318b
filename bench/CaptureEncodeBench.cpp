// Cost of the host's video path: X11 capture (ximagesrc through the
// capturer), threaded colour conversion, the leaky queue and the encoder with
// the settings that the WebRTC layer uses, for a 1080p and a 4K display at
// 30 fps (the session sends at most 2560x1440, so 4K is scaled down). Each case
// runs a private Xvfb of its size with a moving pattern on it.
// Reports: capture-to-encoded-frame latency (median, p95), encoded frames per
// second and this process's CPU (one core = 100).
//   capture_encode_bench [--benchmark_filter=...]

#include "platform/capture/X11DisplayCapture.h"
#include "platform/webrtc/GstVideoBranch.h"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvalinth {
namespace {

using Clock = std::chrono::steady_clock;
using webrtc::sdp::VideoCodec;

// Starts argv; `reportFd`, when given, becomes the child's descriptor 3.
pid_t spawn(std::vector<std::string> argv, int reportFd = -1) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (reportFd >= 0) posix_spawn_file_actions_adddup2(&actions, reportFd, 3);
    pid_t pid = -1;
    posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// A private X display of the given size with a moving pattern, for one case.
class TestDisplay {
public:
    TestDisplay(int width, int height) {
        // Xvfb picks a free display number and writes it to descriptor 3.
        int report[2];
        if (pipe(report) != 0) return;
        server_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0",
                         std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
                        report[1]);
        close(report[1]);
        std::string number;
        char c;
        while (read(report[0], &c, 1) == 1 && c != '\n') number += c;
        close(report[0]);
        name_ = ":" + number;
        setenv("DISPLAY", name_.c_str(), 1);
        pattern_ = spawn({"gst-launch-1.0", "-q", "videotestsrc", "pattern=ball", "is-live=true", "!",
                          "video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
                              ",framerate=30/1",
                          "!", "ximagesink"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~TestDisplay() {
        stop(pattern_);
        stop(server_);
    }

private:
    std::string name_;
    pid_t server_ = -1;
    pid_t pattern_ = -1;
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Capture time by buffer time stamp at the branch's head; frames that reach
// the encoder queue up in order (encoders re-stamp their output, and these
// settings make no B-frames), latency at the encoder's output.
struct Timing {
    std::mutex mutex;
    std::map<GstClockTime, Clock::time_point> captured;
    std::deque<Clock::time_point> encoding;
    std::vector<double> latenciesMs;
};

GstPadProbeReturn atHead(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* timing = static_cast<Timing*>(data);
    std::lock_guard lock(timing->mutex);
    timing->captured[GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info))] = Clock::now();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn intoEncoder(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* timing = static_cast<Timing*>(data);
    std::lock_guard lock(timing->mutex);
    auto it = timing->captured.find(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
    if (it != timing->captured.end()) {
        timing->encoding.push_back(it->second);
        timing->captured.erase(timing->captured.begin(), std::next(it));
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn outOfEncoder(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* timing = static_cast<Timing*>(data);
    std::lock_guard lock(timing->mutex);
    if (timing->encoding.empty()) return GST_PAD_PROBE_OK;
    timing->latenciesMs.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - timing->encoding.front()).count());
    timing->encoding.pop_front();
    return GST_PAD_PROBE_OK;
}

void addProbe(GstElement* element, const char* pad, GstPadProbeCallback callback, Timing* timing) {
    GstPad* p = gst_element_get_static_pad(element, pad);
    gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, callback, timing, nullptr);
    gst_object_unref(p);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// The display's size, and the frame size sent (the session caps it at 2560x1440).
void CaptureEncode(benchmark::State& state, VideoCodec codec, int displayWidth, int displayHeight) {
    gst_init(nullptr, nullptr);
    TestDisplay display(displayWidth, displayHeight);
    int width = std::min(displayWidth, 2560), height = std::min(displayHeight, 1440);
    capture::X11DisplayCapturer capturer;
    auto area = capturer.primaryDisplay();
    if (!std::holds_alternative<capture::DisplayArea>(area)) {
        state.SkipWithError("no display");
        return;
    }
    auto description = webrtc::videoBranchDescription({codec, 96}) + " ! fakesink sync=false";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "videosrc");
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder");
    Timing timing;
    addProbe(appsrc, "src", atHead, &timing);
    addProbe(encoder, "sink", intoEncoder, &timing);
    addProbe(encoder, "src", outOfEncoder, &timing);
    auto source = std::make_shared<webrtc::GstVideoSource>();
    source->attach(appsrc);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    auto stream = capturer.start(std::get<capture::DisplayArea>(area), width, height, 30,
                                 [source](const webrtc::VideoFrame& frame) { source->pushFrame(frame); });

    std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up
    {
        std::lock_guard lock(timing.mutex);
        timing.latenciesMs.clear();
    }
    double cpuStart = cpuSeconds();
    auto wallStart = Clock::now();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(8));
    double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    double cpu = cpuSeconds() - cpuStart;

    stream.reset();
    source->attach(nullptr);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(encoder);
    gst_object_unref(appsrc);
    gst_object_unref(pipeline);

    std::lock_guard lock(timing.mutex);
    state.counters["latency_p50_ms"] = percentile(timing.latenciesMs, 0.5);
    state.counters["latency_p95_ms"] = percentile(timing.latenciesMs, 0.95);
    state.counters["fps"] = double(timing.latenciesMs.size()) / wall;
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
}

BENCHMARK_CAPTURE(CaptureEncode, h264_1080p30, VideoCodec::h264, 1920, 1080)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(CaptureEncode, vp8_1080p30, VideoCodec::vp8, 1920, 1080)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(CaptureEncode, h264_4k_display_sent_1440p30, VideoCodec::h264, 3840, 2160)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(CaptureEncode, vp8_4k_display_sent_1440p30, VideoCodec::vp8, 3840, 2160)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace korvalinth

BENCHMARK_MAIN();
