// Cost of the host's video path: X11 capture (the capturer's read of the
// screen, with its scaling), colour conversion, the leaky queue and the encoder
// with the settings that the WebRTC layer uses, for a 1080p and a 4K display at
// 30 fps (the session sends at most 2560x1440, so 4K is scaled down). Each case
// runs a private Xvfb of its size with a moving pattern on it.
// Reports (median and p95): capture-to-encoded, from the start of the X grab
// to the encoded frame leaving the encoder (with scaling and colour
// conversion); the grab alone. Also encoded frames per second and this
// process's CPU (one core = 100).
//   capture_encode_bench [--benchmark_filter=...]

#include "platform/capture/X11DisplayCapture.h"
#include "platform/webrtc/GstVideoBranch.h"
#include "support/PrivateXDisplay.h"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvalinth {
namespace {

using Clock = std::chrono::steady_clock;
using testing::PrivateXDisplay;
using webrtc::sdp::VideoCodec;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

GstReferenceTimestampMeta* grabOf(GstBuffer* buffer) {
    return gst_buffer_get_reference_timestamp_meta(buffer, capture::grabTimeReference());
}

// The times of the frames since the last clear(), in milliseconds.
struct Timing {
    std::mutex mutex;
    std::vector<double> grab;              // the X grab
    std::vector<double> captureToEncoded;  // from the grab's start to the encoder's output

    void clear() {
        std::lock_guard lock(mutex);
        grab.clear();
        captureToEncoded.clear();
    }
    void add(std::vector<double> Timing::*times, std::int64_t nanoseconds) {
        std::lock_guard lock(mutex);
        (this->*times).push_back(double(nanoseconds) / 1e6);
    }
};

GstPadProbeReturn outOfEncoder(GstPad*, GstPadProbeInfo* info, gpointer data) {
    if (auto* grab = grabOf(GST_PAD_PROBE_INFO_BUFFER(info))) {
        static_cast<Timing*>(data)->add(&Timing::captureToEncoded, steadyNanoseconds() - std::int64_t(grab->timestamp));
        static_cast<Timing*>(data)->add(&Timing::grab, std::int64_t(grab->duration));
    }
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

// The display's size, and the frame size sent (the session caps it at
// 2560x1440).
void CaptureEncode(benchmark::State& state, VideoCodec codec, int displayWidth, int displayHeight) {
    gst_init(nullptr, nullptr);
    PrivateXDisplay display(displayWidth, displayHeight);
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
    addProbe(encoder, "src", outOfEncoder, &timing);
    auto source = std::make_shared<webrtc::GstVideoSource>();
    source->attach(appsrc);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    auto stream = capturer.start(std::get<capture::DisplayArea>(area), width, height, 30,
                                 [source](const webrtc::VideoFrame& frame) { source->pushFrame(frame); });

    std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up
    timing.clear();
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
    if (timing.captureToEncoded.empty()) {
        state.SkipWithError("no encoded frame carried its capture time");
        return;
    }
    auto report = [&](const std::string& name, const std::vector<double>& times) {
        state.counters[name + "_p50_ms"] = percentile(times, 0.5);
        state.counters[name + "_p95_ms"] = percentile(times, 0.95);
    };
    report("capture_to_encoded", timing.captureToEncoded);
    report("grab", timing.grab);
    state.counters["fps"] = double(timing.captureToEncoded.size()) / wall;
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
}

BENCHMARK_CAPTURE(CaptureEncode, h264_1080p30, VideoCodec::h264, 1920, 1080)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(CaptureEncode, vp8_1080p30, VideoCodec::vp8, 1920, 1080)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(CaptureEncode, h264_4k_display_sent_1440p30, VideoCodec::h264, 3840, 2160)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(CaptureEncode, vp8_4k_display_sent_1440p30, VideoCodec::vp8, 3840, 2160)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace korvalinth
