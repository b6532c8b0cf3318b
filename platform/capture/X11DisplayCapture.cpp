#include "platform/capture/X11DisplayCapture.h"

#include "platform/capture/X11ChangeWatch.h"
#include "platform/capture/X11ScreenImage.h"
#include "platform/x11/BoundedXConnection.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvalinth::capture {
namespace {

using Clock = std::chrono::steady_clock;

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

std::int64_t steadyNanoseconds(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// BGRx frames of the size sent, from a pool, made from the screen's pixels:
// copied, or scaled (SIMD, bilinear) when the display is larger.
class FrameMaker {
public:
    FrameMaker(const DisplayArea& area, int width, int height, int fps) : area_(area) {
        gst_video_info_set_format(&info_, GST_VIDEO_FORMAT_BGRx, width, height);
        // The frame rate goes with the frames: the encoder's rate control counts on it.
        info_.fps_n = fps;
        info_.fps_d = 1;
        caps_ = gst_video_info_to_caps(&info_);
        pool_ = gst_video_buffer_pool_new();
        GstStructure* config = gst_buffer_pool_get_config(pool_);
        gst_buffer_pool_config_set_params(config, caps_, guint(GST_VIDEO_INFO_SIZE(&info_)), 2, 0);
        gst_buffer_pool_set_config(pool_, config);
        gst_buffer_pool_set_active(pool_, TRUE);
    }
    ~FrameMaker() {
        gst_buffer_pool_set_active(pool_, FALSE);
        gst_object_unref(pool_);
        gst_caps_unref(caps_);
    }
    FrameMaker(const FrameMaker&) = delete;
    FrameMaker& operator=(const FrameMaker&) = delete;

    // A new sample, or null when no buffer could be had.
    GstSample* make(const X11ScreenImage& image, Clock::time_point began, Clock::duration took) {
        GstBuffer* output = nullptr;
        if (gst_buffer_pool_acquire_buffer(pool_, &output, nullptr) != GST_FLOW_OK) return nullptr;
        GstSample* result = nullptr;
        GstVideoFrame target;
        if (gst_video_frame_map(&target, &info_, output, GST_MAP_WRITE)) {
            auto* pixels = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&target, 0));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&target, 0);
            if (area_.width == info_.width && area_.height == info_.height)
                libyuv::ARGBCopy(image.pixels(), image.stride(), pixels, stride, info_.width, info_.height);
            else
                libyuv::ARGBScale(image.pixels(), image.stride(), area_.width, area_.height, pixels, stride,
                                  info_.width, info_.height, libyuv::kFilterBilinear);
            gst_video_frame_unmap(&target);
            gst_buffer_add_reference_timestamp_meta(output, grabTimeReference(), GstClockTime(steadyNanoseconds(began)),
                                                    GstClockTime(std::chrono::nanoseconds(took).count()));
            result = gst_sample_new(output, caps_, nullptr, nullptr);
        }
        gst_buffer_unref(output);
        return result;
    }

private:
    DisplayArea area_;
    GstVideoInfo info_;
    GstCaps* caps_;
    GstBufferPool* pool_;
};

// The capture's thread reads the screen when it has changed, at most at the
// frame rate, and when it has stood still for kStillFrameInterval; one read
// at a time, each handed on before the next begins.
class X11DisplayStream final : public DisplayStream {
public:
    X11DisplayStream(std::unique_ptr<x11::BoundedXConnection> display, const DisplayArea& area, int width, int height,
                     int fps, FrameHandler onFrame)
        : display_(std::move(display)),
          image_(display_->connection(), display_->root(), area),
          watch_(display_->connection(), display_->root()),
          frames_(area, width, height, fps),
          frameInterval_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fps),
          onFrame_(std::move(onFrame)),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_ < 0) throw CaptureStartError("the capture cannot make its wake-up descriptor");
        display_->suspendLimit();
        thread_ = std::thread([this] { run(); });
    }

    ~X11DisplayStream() override {
        stopping_ = true;
        display_->cutOff();  // a read that the display does not answer ends now
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
    }

    std::optional<std::string> failure() override {
        std::lock_guard lock(failureLock_);
        return failure_;
    }

private:
    void run() {
        Clock::time_point lastRead{}, nextPointerLook{};
        bool changed = true;
        while (!stopping_) {
            changed = watch_.takeEvents() || changed;
            if (xcb_connection_has_error(display_->connection())) return fail();
            const auto now = Clock::now();
            const auto stillFrameDue = lastRead + kStillFrameInterval;
            const auto due = changed ? lastRead + frameInterval_ : std::min(stillFrameDue, nextPointerLook);
            if (now < due) {
                waitForEvents(due - now);
                continue;
            }
            if (!changed && now < stillFrameDue) {
                nextPointerLook = now + frameInterval_;
                changed = pointerMoved();
                continue;
            }
            lastRead = now;
            nextPointerLook = now + frameInterval_;
            changed = false;
            if (!readAndSend()) return fail();
        }
    }

    // Until an event comes, the wait is over or the stream stops.
    void waitForEvents(Clock::duration wait) {
        pollfd entries[] = {{xcb_get_file_descriptor(display_->connection()), POLLIN, 0}, {wake_, POLLIN, 0}};
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        ::poll(entries, 2, int(milliseconds));
    }

    // A warped pointer sends no event: its place is looked at instead.
    bool pointerMoved() {
        if (!image_.pointerShown()) return false;
        xcb_connection_t* connection = display_->connection();
        display_->renewLimit(kDisplayAnswerLimit);
        auto* pointer = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, display_->root()), nullptr);
        display_->suspendLimit();
        const bool moved = pointer && (pointer->root_x != image_.pointerX() || pointer->root_y != image_.pointerY());
        std::free(pointer);
        return moved;
    }

    bool readAndSend() {
        const auto began = Clock::now();
        display_->renewLimit(kDisplayAnswerLimit);
        watch_.rearm();
        const bool read = image_.read();
        display_->suspendLimit();
        if (!read) return false;
        GstSample* sample = frames_.make(image_, began, Clock::now() - began);
        if (!sample) return true;
        webrtc::VideoFrame frame(sample);
        gst_sample_unref(sample);
        onFrame_(frame);
        return true;
    }

    void fail() {
        std::lock_guard lock(failureLock_);
        failure_ = display_->timedOut()                               ? "the display stopped answering"
                   : xcb_connection_has_error(display_->connection()) ? "the connection to the display was lost"
                                                                      : "the display refused the screen's read";
    }

    std::unique_ptr<x11::BoundedXConnection> display_;
    X11ScreenImage image_;
    X11ChangeWatch watch_;
    FrameMaker frames_;
    Clock::duration frameInterval_;
    FrameHandler onFrame_;
    int wake_;
    std::atomic<bool> stopping_{false};
    std::mutex failureLock_;
    std::optional<std::string> failure_;
    std::thread thread_;
};

}  // namespace

X11DisplayCapturer::X11DisplayCapturer(std::string displayName) : displayName_(std::move(displayName)) {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// A display that does not answer counts as unreadable; it never holds the
// caller for longer than the limit.
std::variant<DisplayArea, DisplayProblem> X11DisplayCapturer::primaryDisplay() {
    x11::BoundedXConnection display(displayName_, kDisplayAnswerLimit);
    if (!display.connection() || !rootReadable(display.connection(), display.root())) return DisplayProblem::unreadable;
    auto monitor = primaryMonitor(display.connection(), display.root());
    if (display.timedOut()) return DisplayProblem::unreadable;
    return monitor;
}

std::unique_ptr<DisplayStream> X11DisplayCapturer::start(const DisplayArea& area, int width, int height, int fps,
                                                         FrameHandler onFrame) {
    if (fps < 1 || width < 1 || height < 1 || area.width < 1 || area.height < 1)
        throw CaptureStartError("the capture's size or frame rate is not usable");
    auto display = std::make_unique<x11::BoundedXConnection>(displayName_, kDisplayAnswerLimit);
    if (!display->connection()) throw CaptureStartError("the display cannot be reached");
    return std::make_unique<X11DisplayStream>(std::move(display), area, width, height, fps, std::move(onFrame));
}

GstCaps* grabTimeReference() {
    static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-korvalinth-grab");
    return caps;
}

}  // namespace korvalinth::capture
