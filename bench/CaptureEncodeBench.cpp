// Cost of the host's video path: X11 capture (ximagesrc through the
// capturer, with its scaling), colour conversion, the leaky queue and the encoder with
// the settings that the WebRTC layer uses, for a 1080p and a 4K display at
// 30 fps (the session sends at most 2560x1440, so 4K is scaled down). Each case
// runs a private Xvfb of its size with a moving pattern on it.
// Reports (median and p95): capture-to-encoded, from the start of the X grab
// to the encoded frame leaving the encoder (with scaling and colour
// conversion); the grab alone. Also encoded frames per second and this
// process's CPU (one core = 100).
//   capture_encode_bench [--benchmark_filter=...]

#include "platform/capture/X11DisplayCapture.h"
#include "platform/webrtc/GstVideoBranch.h"
#include "TestDisplay.h"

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
using bench::TestDisplay;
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

// Each frame carries its grab with it as a reference time stamp, which
// GStreamer copies through scaling, colour conversion and the encoder: the
// time stamp is the grab's start (steady clock), the duration the grab's.
GstCaps* grabReference() {
    static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-korvalinth-grab");
    return caps;
}

GstReferenceTimestampMeta* grabOf(GstBuffer* buffer) {
    return gst_buffer_get_reference_timestamp_meta(buffer, grabReference());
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

// ximagesrc stamps each frame with the running time at which its grab began,
// just before it reads the screen; its source pad has the frame once read.
GstPadProbeReturn afterGrab(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstElement* source = gst_pad_get_parent_element(pad);
    GstClock* clock = source ? gst_element_get_clock(source) : nullptr;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (clock && GST_BUFFER_PTS_IS_VALID(buffer)) {
        GstClockTime began = gst_element_get_base_time(source) + GST_BUFFER_PTS(buffer);
        GstClockTime now = gst_clock_get_time(clock);
        auto took = std::int64_t(now > began ? now - began : 0);
        buffer = gst_buffer_make_writable(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        // ximagesrc reuses its buffers with their metas: the grab is set anew.
        auto* grab = grabOf(buffer);
        if (!grab) grab = gst_buffer_add_reference_timestamp_meta(buffer, grabReference(), 0, 0);
        grab->timestamp = GstClockTime(steadyNanoseconds() - took);
        grab->duration = GstClockTime(took);
        static_cast<Timing*>(data)->add(&Timing::grab, took);
    }
    if (clock) gst_object_unref(clock);
    if (source) gst_object_unref(source);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn outOfEncoder(GstPad*, GstPadProbeInfo* info, gpointer data) {
    if (auto* grab = grabOf(GST_PAD_PROBE_INFO_BUFFER(info)))
        static_cast<Timing*>(data)->add(&Timing::captureToEncoded, steadyNanoseconds() - std::int64_t(grab->timestamp));
    return GST_PAD_PROBE_OK;
}

void addProbe(GstElement* element, const char* pad, GstPadProbeCallback callback, Timing* timing) {
    GstPad* p = gst_element_get_static_pad(element, pad);
    gst_pad_add_probe(p, GST_PAD_PROBE_TYPE_BUFFER, callback, timing, nullptr);
    gst_object_unref(p);
}

// The capturer builds its pipeline out of sight: while this lives, the X
// source that any bin takes in gets the grab probe.
class CaptureProbes {
public:
    explicit CaptureProbes(Timing& timing)
        : signal_(g_signal_lookup("element-added", GST_TYPE_BIN)),
          hook_(g_signal_add_emission_hook(signal_, 0, &CaptureProbes::added, &timing, nullptr)) {}
    ~CaptureProbes() { g_signal_remove_emission_hook(signal_, hook_); }

private:
    static gboolean added(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
        if (count < 2) return TRUE;
        auto* element = GST_ELEMENT(g_value_get_object(&values[1]));
        GstElementFactory* factory = gst_element_get_factory(element);
        std::string name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
        if (name == "ximagesrc") addProbe(element, "src", afterGrab, static_cast<Timing*>(data));
        return TRUE;
    }

    guint signal_;
    gulong hook_;
};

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
    addProbe(encoder, "src", outOfEncoder, &timing);
    auto source = std::make_shared<webrtc::GstVideoSource>();
    source->attach(appsrc);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::unique_ptr<capture::DisplayStream> stream;
    {
        CaptureProbes probes(timing);
        stream = capturer.start(std::get<capture::DisplayArea>(area), width, height, 30,
                                [source](const webrtc::VideoFrame& frame) { source->pushFrame(frame); });
    }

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
BENCHMARK_CAPTURE(CaptureEncode, h264_4k_display_sent_1440p30, VideoCodec::h264, 3840, 2160)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(CaptureEncode, vp8_4k_display_sent_1440p30, VideoCodec::vp8, 3840, 2160)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace korvalinth
