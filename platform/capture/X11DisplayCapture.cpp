#include "platform/capture/X11DisplayCapture.h"

#include "platform/webrtc/GstVideoBranch.h"
#include "platform/x11/BoundedXConnection.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <libyuv/scale_argb.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvalinth::capture {
namespace {

// Reading one pixel of the root window shows whether capture is allowed. The
// read is a checked xcb request: its refusal comes back with the reply, and
// Xlib's process-wide error handler never sees it.
bool rootReadable(xcb_connection_t* connection, xcb_window_t root) {
    auto cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, 1, 1, ~0u);
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_image_reply(connection, cookie, &error);
    const bool readable = reply != nullptr;
    std::free(error);
    std::free(reply);
    return readable;
}

// How long the display may take to answer the monitor reading.
constexpr auto kDisplayAnswerLimit = std::chrono::seconds(5);

xcb_extension_t randrExtension{"RANDR", 0};

// One RandR request (`words` 32-bit words after the request header) and its
// reply, or nothing when the display refused it or did not answer.
std::unique_ptr<std::uint8_t, decltype(&std::free)> randrRequest(xcb_connection_t* connection, std::uint8_t opcode,
                                                                 std::vector<std::uint32_t> words) {
    words.insert(words.begin(), 0);  // the header, filled in by xcb
    iovec parts[3];                  // xcb uses the two before the request
    parts[2] = {words.data(), words.size() * sizeof(std::uint32_t)};
    xcb_protocol_request_t request{1, &randrExtension, opcode, 0};
    const unsigned sequence = xcb_send_request(connection, XCB_REQUEST_CHECKED, &parts[2], &request);
    xcb_generic_error_t* error = nullptr;
    void* reply = sequence ? xcb_wait_for_reply(connection, sequence, &error) : nullptr;
    std::free(error);
    return {static_cast<std::uint8_t*>(reply), &std::free};
}

template <class T>
T readAt(const std::uint8_t* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// The RandR primary monitor of the display, else its first one (RandR 1.5
// GetMonitors, the active ones only).
std::variant<DisplayArea, DisplayProblem> primaryMonitor(xcb_connection_t* connection, xcb_window_t root) {
    const auto* extension = xcb_get_extension_data(connection, &randrExtension);
    if (!extension || !extension->present) return DisplayProblem::noDisplays;
    constexpr std::uint8_t queryVersion = 0, getMonitors = 42;
    if (!randrRequest(connection, queryVersion, {1, 5})) return DisplayProblem::noDisplays;
    auto reply = randrRequest(connection, getMonitors, {root, 1});
    if (!reply) return DisplayProblem::noDisplays;
    const std::uint8_t* bytes = reply.get();
    const std::size_t size = 32 + 4 * std::size_t(readAt<std::uint32_t>(bytes, 4));
    const auto count = readAt<std::uint32_t>(bytes, 12);
    std::optional<DisplayArea> chosen;
    std::size_t offset = 32;
    for (std::uint32_t i = 0; i < count && offset + 24 <= size; ++i) {
        const bool primary = bytes[offset + 4] != 0;
        const auto outputs = readAt<std::uint16_t>(bytes, offset + 6);
        DisplayArea area{readAt<std::int16_t>(bytes, offset + 8), readAt<std::int16_t>(bytes, offset + 10),
                         readAt<std::uint16_t>(bytes, offset + 12), readAt<std::uint16_t>(bytes, offset + 14)};
        if (!chosen || primary) chosen = area;
        offset += 24 + 4 * std::size_t(outputs);
    }
    if (!chosen || chosen->width <= 0 || chosen->height <= 0) return DisplayProblem::noDisplays;
    return *chosen;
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
        if (in.fps_n != info_.fps_n || in.fps_d != info_.fps_d) {
            // The frame rate goes with the frames: the encoder's rate control counts on it.
            info_.fps_n = in.fps_n;
            info_.fps_d = in.fps_d;
            gst_caps_unref(caps_);
            caps_ = gst_video_info_to_caps(&info_);
        }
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

X11DisplayCapturer::X11DisplayCapturer(std::string displayName) : displayName_(std::move(displayName)) {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// A display that does not answer counts as unreadable; it never holds the
// caller for longer than the limit.
std::variant<DisplayArea, DisplayProblem> X11DisplayCapturer::primaryDisplay() {
    x11::BoundedXConnection display(displayName_, kDisplayAnswerLimit);
    if (!display.connection() || !rootReadable(display.connection(), display.root()))
        return DisplayProblem::unreadable;
    auto monitor = primaryMonitor(display.connection(), display.root());
    if (display.timedOut()) return DisplayProblem::unreadable;
    return monitor;
}

std::unique_ptr<DisplayStream> X11DisplayCapturer::start(const DisplayArea& area, int width, int height, int fps,
                                                         FrameHandler onFrame) {
    auto description =
        "ximagesrc name=source use-damage=false show-pointer=true " +
        (displayName_.empty() ? std::string() : "display-name=\"" + displayName_ + "\" ") + "startx=" + std::to_string(area.x) +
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
