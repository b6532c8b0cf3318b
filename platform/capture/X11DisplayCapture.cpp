#include "platform/capture/X11DisplayCapture.h"

#include "platform/webrtc/GstVideoBranch.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <libyuv/scale_argb.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

namespace korvalinth::capture {
namespace {

int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Reading one pixel of the root window shows whether capture is allowed.
bool rootReadable(Display* display) {
    auto* previous = XSetErrorHandler(ignoreXError);
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
    XSync(display, False);
    XSetErrorHandler(previous);
    if (!image) return false;
    XDestroyImage(image);
    return true;
}

// An unchanged screen still sends a frame this often: the stream stays
// alive and the encoder keeps refreshing.
constexpr auto kStillFrameInterval = std::chrono::milliseconds(500);

// BGRx frames of one size from a pool, scaled from the grabbed ones (SIMD,
// bilinear) when the display is larger than the size sent.
class FrameScaler {
public:
    FrameScaler(int width, int height) {
        gst_video_info_set_format(&info_, GST_VIDEO_FORMAT_BGRx, width, height);
        caps_ = gst_video_info_to_caps(&info_);
        pool_ = gst_video_buffer_pool_new();
        GstStructure* config = gst_buffer_pool_get_config(pool_);
        gst_buffer_pool_config_set_params(config, caps_, guint(GST_VIDEO_INFO_SIZE(&info_)), 2, 0);
        gst_buffer_pool_set_config(pool_, config);
        gst_buffer_pool_set_active(pool_, TRUE);
    }
    ~FrameScaler() {
        gst_buffer_pool_set_active(pool_, FALSE);
        gst_object_unref(pool_);
        gst_caps_unref(caps_);
    }
    FrameScaler(const FrameScaler&) = delete;
    FrameScaler& operator=(const FrameScaler&) = delete;

    // A new sample of this size, or a new reference to `sample` when it has
    // it already (or cannot be read as BGRx).
    GstSample* scaled(GstSample* sample) {
        GstVideoInfo in;
        GstCaps* caps = gst_sample_get_caps(sample);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (!caps || !buffer || !gst_video_info_from_caps(&in, caps) ||
            GST_VIDEO_INFO_FORMAT(&in) != GST_VIDEO_FORMAT_BGRx ||
            (in.width == info_.width && in.height == info_.height))
            return gst_sample_ref(sample);
        GstBuffer* output = nullptr;
        GstSample* result = nullptr;
        if (gst_buffer_pool_acquire_buffer(pool_, &output, nullptr) != GST_FLOW_OK) return gst_sample_ref(sample);
        GstVideoFrame source, target;
        if (gst_video_frame_map(&source, &in, buffer, GST_MAP_READ)) {
            if (gst_video_frame_map(&target, &info_, output, GST_MAP_WRITE)) {
                libyuv::ARGBScale(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&source, 0)),
                                  GST_VIDEO_FRAME_PLANE_STRIDE(&source, 0), in.width, in.height,
                                  static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&target, 0)),
                                  GST_VIDEO_FRAME_PLANE_STRIDE(&target, 0), info_.width, info_.height,
                                  libyuv::kFilterBilinear);
                gst_video_frame_unmap(&target);
                webrtc::copyReferenceTimestamps(buffer, output);
                result = gst_sample_new(output, caps_, nullptr, nullptr);
            }
            gst_video_frame_unmap(&source);
        }
        gst_buffer_unref(output);
        return result ? result : gst_sample_ref(sample);
    }

private:
    GstVideoInfo info_;
    GstCaps* caps_;
    GstBufferPool* pool_;
};

// Whether two grabs show the same pixels (the pointer is drawn into each).
bool sameImage(GstSample* a, GstSample* b) {
    GstBuffer* first = gst_sample_get_buffer(a);
    GstBuffer* second = gst_sample_get_buffer(b);
    if (!first || !second) return false;
    GstMapInfo x, y;
    if (!gst_buffer_map(first, &x, GST_MAP_READ)) return false;
    bool same = false;
    if (gst_buffer_map(second, &y, GST_MAP_READ)) {
        same = x.size == y.size && std::memcmp(x.data, y.data, x.size) == 0;
        gst_buffer_unmap(second, &y);
    }
    gst_buffer_unmap(first, &x);
    return same;
}

class X11DisplayStream final : public DisplayStream {
public:
    X11DisplayStream(GstElement* pipeline, int width, int height, FrameHandler onFrame)
        : pipeline_(pipeline), scaler_(width, height), onFrame_(std::move(onFrame)) {}

    // ximagesrc frees its image pool when it stops, and an image handed back
    // after that is never freed: it holds the source, and the source its X
    // connection and shared memory. The sink keeps the last frame it gave us
    // until it is destroyed, so it goes before the source stops; the messages
    // waiting on the bus hold their senders, so they go first.
    ~X11DisplayStream() override {
        GstBus* bus = gst_element_get_bus(pipeline_);
        gst_bus_set_flushing(bus, TRUE);
        gst_object_unref(bus);
        if (GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink")) {
            gst_element_set_state(sink, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(pipeline_), sink);
            gst_object_unref(sink);
        }
        if (previous_) gst_sample_unref(previous_);  // no sample comes any more
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }

    static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_EOS;
        auto* self = static_cast<X11DisplayStream*>(data);
        if (self->shouldSend(sample)) {
            GstSample* scaled = self->scaler_.scaled(sample);
            webrtc::VideoFrame frame(scaled);
            gst_sample_unref(scaled);
            self->onFrame_(frame);
        }
        if (self->previous_) gst_sample_unref(self->previous_);
        self->previous_ = sample;
        return GST_FLOW_OK;
    }

    GstElement* pipeline() const { return pipeline_; }

    std::optional<std::string> failure() override {
        std::lock_guard lock(failureLock_);
        if (!failure_) {
            GstBus* bus = gst_element_get_bus(pipeline_);
            if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                failure_ = error && error->message ? error->message : "the capture stopped";
                if (error) g_error_free(error);
                gst_message_unref(message);
            }
            gst_object_unref(bus);
        }
        return failure_;
    }

private:
    // A grab that differs from the one before goes out at once; an unchanged
    // screen only every kStillFrameInterval. Comparing the pixels costs
    // about a millisecond at 1080p and sees every change, the pointer's too.
    bool shouldSend(GstSample* sample) {
        auto now = std::chrono::steady_clock::now();
        bool send = !previous_ || !sameImage(previous_, sample) || now - lastSent_ >= kStillFrameInterval;
        if (send) lastSent_ = now;
        return send;
    }

    GstElement* pipeline_;
    FrameScaler scaler_;
    FrameHandler onFrame_;
    GstSample* previous_ = nullptr;  // the last grab, sent or not
    std::chrono::steady_clock::time_point lastSent_{};
    std::mutex failureLock_;
    std::optional<std::string> failure_;
};

std::string firstError(GstElement* pipeline) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    std::string text = "the capture did not start";
    if (message) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        if (error && error->message) text = error->message;
        if (error) g_error_free(error);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    return text;
}

}  // namespace

X11DisplayCapturer::X11DisplayCapturer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::variant<DisplayArea, DisplayProblem> X11DisplayCapturer::primaryDisplay() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return DisplayProblem::unreadable;
    if (!rootReadable(display)) {
        XCloseDisplay(display);
        return DisplayProblem::unreadable;
    }
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    std::variant<DisplayArea, DisplayProblem> result = DisplayProblem::noDisplays;
    if (monitors && count > 0) {
        const XRRMonitorInfo* chosen = &monitors[0];
        for (int i = 0; i < count; ++i)
            if (monitors[i].primary) chosen = &monitors[i];
        if (chosen->width > 0 && chosen->height > 0)
            result = DisplayArea{chosen->x, chosen->y, chosen->width, chosen->height};
    }
    if (monitors) XRRFreeMonitors(monitors);
    XCloseDisplay(display);
    return result;
}

std::unique_ptr<DisplayStream> X11DisplayCapturer::start(const DisplayArea& area, int width, int height, int fps,
                                                         FrameHandler onFrame) {
    auto description =
        "ximagesrc name=source use-damage=false show-pointer=true startx=" + std::to_string(area.x) +
        " starty=" + std::to_string(area.y) + " endx=" + std::to_string(area.x + area.width - 1) +
        " endy=" + std::to_string(area.y + area.height - 1) + " ! video/x-raw,framerate=" + std::to_string(fps) +
        "/1 ! videoconvert ! video/x-raw,format=BGRx ! appsink name=sink sync=false max-buffers=1 drop=true";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        std::string text = error && error->message ? error->message : "the capture cannot be built";
        if (error) g_error_free(error);
        throw CaptureStartError(text);
    }
    if (error) g_error_free(error);
    auto stream = std::make_unique<X11DisplayStream>(pipeline, width, height, std::move(onFrame));
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &X11DisplayStream::onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, stream.get(), nullptr);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // A live source does not preroll; this returns once it runs or fails.
    if (gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND) == GST_STATE_CHANGE_FAILURE)
        throw CaptureStartError(firstError(pipeline));
    return stream;
}

}  // namespace korvalinth::capture
