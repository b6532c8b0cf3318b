/*
 * Wraps one GStreamer data channel as a `DataChannel`. Signals arrive on webrtcbin's thread
 * through weak references; received pieces pass through `deliver` into the joiner, and whole
 * messages go on to the `message` handler. Sends check the ended mark and the live channel state
 * first, then count accepted bytes in the `SctpReceived` record shared with the connection.
 * `connectSignals` must follow construction, once a `shared_ptr` owns the object. The event
 * handlers and the delivery of messages have separate locks.
 */
#pragma once

#include "platform/runtime/LogText.h"
#include "platform/webrtc/GstPeerConnection.h"
#include "platform/webrtc/GstSctpLengths.h"
#include "platform/webrtc/GstWeakSignals.h"
#include "platform/webrtc/MessageJoiner.h"
#include "platform/webrtc/PeerConnection.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvalinth::webrtc {

// Any value not listed, the closed state included, maps to closed, so an unknown state refuses
// sends.
inline DataChannelState channelState(GstWebRTCDataChannelState state) {
    switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return DataChannelState::connecting;
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannelState::closing;
    default: break;
    }
    return DataChannelState::closed;
}

// One of webrtcbin's data channels: sends refused once it has ended, received
// pieces re-joined into the peer's messages.
class GstDataChannel final : public DataChannel, public std::enable_shared_from_this<GstDataChannel> {
public:
    // Takes its own reference to the channel, dropped in the destructor. `joiner_` is built from
    // `stream_`, which works only because `stream_` is declared before it. Stream id, ordering and
    // label are read once here and not refreshed.
    GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<SctpReceived> received)
        : channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))), received_(std::move(received)),
          stream_(streamId(channel)), joiner_(stream_, isOrdered(channel), kMaxMessageSize) {
        gchar* label = nullptr;
        g_object_get(channel_, "label", &label, nullptr);
        label_ = label ? label : "";
        g_free(label);
    }
    ~GstDataChannel() override { gst_object_unref(channel_); }

    void connectSignals() {
        // Throws when no `shared_ptr` owns the object yet, which is why the constructor cannot do
        // this.
        auto self = shared_from_this();
        connectWeak(channel_, "notify::ready-state", &GstDataChannel::onStateNotify, self);
        connectWeak(channel_, "on-message-string", &GstDataChannel::onString, self);
        connectWeak(channel_, "on-message-data", &GstDataChannel::onData, self);
        connectWeak(channel_, "on-error", &GstDataChannel::onError, self);
    }

    std::string label() const override { return label_; }

    DataChannelState state() const override {
        GstWebRTCDataChannelState state{};
        g_object_get(channel_, "ready-state", &state, nullptr);
        return channelState(state);
    }

    bool send(const std::string& bytes, bool isBinary) override {
        // Checked before the channel's own state, which may still read open for a while after an
        // error or a close.
        if (const char* reason = endedBecause_) return refuse(bytes.size(), reason);
        if (state() != DataChannelState::open) return refuse(bytes.size(), "the channel is not open");
        GError* error = nullptr;
        gboolean sent;
        if (isBinary) {
            GBytes* data = g_bytes_new(bytes.data(), bytes.size());
            sent = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
            g_bytes_unref(data);
        } else {
            sent = gst_webrtc_data_channel_send_string_full(channel_, bytes.c_str(), &error);
        }
        // Copied out before the error is freed. It is also built after a successful send, where it
        // goes unused.
        std::string reason = error && error->message ? error->message : "unknown error";
        if (error) g_error_free(error);
        // Only accepted bytes are counted, so a refused message does not raise
        // `unacknowledgedBytes`.
        if (sent) received_->acknowledgements.handed(stream_, bytes.size());
        return sent || refuse(bytes.size(), reason);
    }

    std::uint64_t bufferedAmount() const override {
        guint64 amount = 0;
        g_object_get(channel_, "buffered-amount", &amount, nullptr);
        return amount;
    }

    std::uint64_t unacknowledgedBytes() const override { return received_->acknowledgements.unacknowledged(stream_); }

    void setEvents(Events events) override {
        std::lock_guard lock(mutex_);
        events_ = std::move(events);
    }

    // From now on every send is refused for `reason` (a literal).
    void end(const char* reason) {
        // The exchange succeeds only while no reason is set, so the first one stays: a channel
        // that failed and is then closed with its connection still reports the failure. Only the
        // pointer is stored, hence the need for a literal.
        const char* none = nullptr;
        endedBecause_.compare_exchange_strong(none, reason);
    }

    // Hands on a message whose rest never came (see MessageJoiner).
    void releaseStalled() {
        std::lock_guard lock(deliveryMutex_);
        handOn(joiner_.releaseStalled(received_->lengths));
    }

private:
    // SCTP stream identifiers are 16 bits wide, so the property's wider integer is narrowed to
    // match.
    static std::uint16_t streamId(GstWebRTCDataChannel* channel) {
        gint id = 0;
        g_object_get(channel, "id", &id, nullptr);
        return std::uint16_t(id);
    }
    static bool isOrdered(GstWebRTCDataChannel* channel) {
        gboolean ordered = TRUE;
        g_object_get(channel, "ordered", &ordered, nullptr);
        return ordered;
    }

    // Returns a copy, so handlers run without `mutex_` held and may themselves call `setEvents`.
    Events events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Caller holds deliveryMutex_.
    void handOn(const std::vector<ReceivedMessage>& messages) {
        // One copy serves the whole batch: a handler replaced midway takes effect from the next
        // batch. Without a `message` handler the messages are dropped, not kept for later.
        auto events = this->events();
        if (!events.message) return;
        for (const auto& message : messages) events.message(*this, message.bytes, message.isBinary);
    }

    // Logs the reason and returns false, so a caller can return its result directly.
    bool refuse(std::size_t size, const std::string& reason) const {
        log(LogLevel::warning, "dataChannel send failed label=" + runtime::logText(label_) +
                                   " bytes=" + std::to_string(size) + ": " + reason);
        return false;
    }

    // Joining and handing on share one lock, so messages reach the handler in the order the joiner
    // released them, even when the stall check runs at the same moment. The handler runs with that
    // lock held and must not re-enter delivery on the same thread.
    void deliver(std::string piece, bool isBinary) {
        std::lock_guard lock(deliveryMutex_);
        handOn(joiner_.add(received_->lengths, {std::move(piece), isBinary}));
    }

    static void onStateNotify(GObject*, GParamSpec*, gpointer data) {
        if (auto self = lockData<GstDataChannel>(data))
            if (auto events = self->events(); events.stateChanged) events.stateChanged(*self);
    }
    static void onString(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
        // An empty message comes as no text at all.
        if (auto self = lockData<GstDataChannel>(data))
            self->deliver(text ? self->received_->texts.take(self->stream_, text) : std::string(), false);
    }
    static void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
        auto self = lockData<GstDataChannel>(data);
        if (!self) return;
        // Stays 0 when there are no bytes, so a null buffer becomes an empty binary message.
        gsize size = 0;
        auto* raw = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
        self->deliver(std::string(raw ? raw : "", size), true);
    }
    static void onError(GstWebRTCDataChannel*, GError* error, gpointer data) {
        auto self = lockData<GstDataChannel>(data);
        if (!self) return;
        // webrtcbin closes a channel after its error, but not at once.
        self->end("the channel has failed");
        log(LogLevel::warning, "dataChannel error label=" + runtime::logText(self->label_) + ": " +
                                   runtime::logText(error && error->message ? error->message : "unknown error"));
    }

    GstWebRTCDataChannel* channel_;
    std::shared_ptr<SctpReceived> received_;
    std::uint16_t stream_;
    std::string label_;
    std::atomic<const char*> endedBecause_{nullptr};  // refuses every send when set
    // Guards `events_` alone.
    mutable std::mutex mutex_;
    Events events_;
    std::mutex deliveryMutex_;  // one delivery at a time, from webrtcbin's thread or the stall check
    MessageJoiner joiner_;
};

}  // namespace korvalinth::webrtc
