/*
 * Drives a webrtcbin element through the offering side of a connection and turns its promises and
 * GObject signals into blocking calls and two callbacks. The constructor starts the pipeline and
 * makes the data channel, createOffer() and setAnswer() carry the negotiation, and waitOpen()
 * blocks until the channel is open. sink() belongs after that, because it fixes the stream id.
 * Signals reach State through a raw pointer, so the destructor stops the pipeline and disconnects
 * them before State goes. Incoming payloads pass through deliver(), which puts messages together
 * before the message event is called.
 */
#include "support/WebRtcBinOfferer.h"

#include "platform/webrtc/GstPeerConnection.h"
#include "platform/webrtc/GstSctpLengths.h"
#include "platform/webrtc/IceSocketBuffers.h"
#include "platform/webrtc/MessageJoiner.h"
#include "platform/webrtc/SdpTools.h"

#define GST_USE_UNSTABLE_API
#include <agent.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace korvalinth::testing {

struct WebRtcBinOfferer::State {
    Events events;
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;  // owned by the pipeline
    GstWebRTCDataChannel* channel = nullptr;
    std::shared_ptr<webrtc::SctpReceived> received = std::make_shared<webrtc::SctpReceived>();
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<webrtc::MessageJoiner> joiner;  // made at the first message, once the stream id is known
    std::optional<int> ownMessageSize;            // the host's limit is ignored when set

    // Emits a webrtcbin action with a promise and waits for its reply (webrtcbin
    // always answers its promises).
    template <class Emit>
    GstStructure* replyOf(Emit emit) {
        GstPromise* promise = gst_promise_new();
        emit(promise);
        GstStructure* reply = nullptr;
        // The promise owns its reply, so the structure is copied before the promise is released;
        // the caller frees the copy. A promise that ends without a reply gives null, which callers
        // must allow for.
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED && gst_promise_get_reply(promise))
            reply = gst_structure_copy(gst_promise_get_reply(promise));
        gst_promise_unref(promise);
        GError* error = nullptr;
        // webrtcbin reports a failed action as a normal reply with an "error" field, so a replied
        // promise alone does not mean success. The text is copied out before the GError and the
        // reply are freed.
        if (reply && gst_structure_has_field(reply, "error")) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        if (error) {
            std::string text = error->message ? error->message : "unknown error";
            g_error_free(error);
            gst_structure_free(reply);
            throw std::runtime_error("webrtcbin offerer: " + text);
        }
        return reply;
    }

    void setDescription(const char* action, GstWebRTCSDPType type, const std::string& sdp) {
        GstSDPMessage* message = nullptr;
        gst_sdp_message_new_from_text(sdp.c_str(), &message);
        if (!message) throw std::runtime_error("webrtcbin offerer: a description cannot be parsed");
        // The description takes ownership of the parsed message, so freeing the description below
        // frees both.
        auto* description = gst_webrtc_session_description_new(type, message);
        GstStructure* reply = replyOf([&](GstPromise* p) { g_signal_emit_by_name(webrtc, action, description, p); });
        gst_webrtc_session_description_free(description);
        if (reply) gst_structure_free(reply);
    }

    // webrtcbin holds -1 here until the channel has its id, and the cast would turn that into
    // 65535. Call this after the channel has opened or a message has come in.
    std::uint16_t stream() const {
        gint id = 0;
        g_object_get(channel, "id", &id, nullptr);
        return std::uint16_t(id);
    }

    void deliver(std::string piece, bool isBinary) {
        std::vector<webrtc::ReceivedMessage> messages;
        {
            std::lock_guard lock(mutex);
            if (!joiner) joiner.emplace(stream(), true, webrtc::kMaxMessageSize);
            // One payload may complete no message or several, so the result is a list that can be
            // empty. The joiner keeps state between calls, which is why it is used under the lock.
            messages = joiner->add(received->lengths, {std::move(piece), isBinary});
        }
        // The lock is released by now, so a slow handler does not hold the mutex that waitOpen()
        // needs.
        if (!events.message) return;
        for (auto& message : messages) events.message(std::move(message.bytes), message.isBinary);
    }

    static void onCandidate(GstElement*, guint mline, const gchar* candidate, gpointer data) {
        auto* self = static_cast<State*>(data);
        // An empty candidate marks the end of gathering and is not passed on.
        if (candidate && *candidate && self->events.candidate)
            self->events.candidate(webrtc::IceCandidate{candidate, std::nullopt, std::int32_t(mline)});
    }
    static void onString(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
        auto* self = static_cast<State*>(data);
        self->deliver(text ? self->received->texts.take(self->stream(), text) : std::string(), false);
    }
    static void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
        gsize size = 0;
        // GLib may return a null pointer for empty bytes, and a std::string must not be built from
        // null; the empty literal with size 0 gives an empty message instead.
        auto* raw = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
        static_cast<State*>(data)->deliver(std::string(raw ? raw : "", size), true);
    }
    static void onStateNotify(GObject*, GParamSpec*, gpointer data) { static_cast<State*>(data)->changed.notify_all(); }

    GstWebRTCDataChannelState channelState() const {
        GstWebRTCDataChannelState state{};
        g_object_get(channel, "ready-state", &state, nullptr);
        return state;
    }
};

WebRtcBinOfferer::WebRtcBinOfferer(const std::string& label, Events events) : state_(std::make_shared<State>()) {
    gst_init(nullptr, nullptr);
    auto& s = *state_;
    s.events = std::move(events);
    s.pipeline = gst_pipeline_new(nullptr);
    s.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!s.pipeline || !s.webrtc) throw std::runtime_error("webrtcbin offerer: no webrtcbin");
    gst_bin_add(GST_BIN(s.pipeline), s.webrtc);
    g_object_set(s.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GObject* ice = nullptr;
    // g_object_get() hands out a new reference for each object, so both the ICE object and the
    // agent inside it are released below.
    g_object_get(s.webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
        NiceAgent* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // With UPnP on, libnice would look for a router to map ports on while it gathers
            // candidates.
            g_object_set(agent, "upnp", FALSE, nullptr);
            webrtc::enlargeSelectedSocketBuffers(agent);
            g_object_unref(agent);
        }
        g_object_unref(ice);
    }
    g_signal_connect(s.webrtc, "on-ice-candidate", G_CALLBACK(&State::onCandidate), &s);
    // Attached before the pipeline starts, so the SCTP traffic is observed from its beginning.
    webrtc::observeSctp(s.pipeline, s.received);
    // webrtcbin counts as closed until its state is raised, and it makes no data channel while
    // closed, so this must come before create-data-channel.
    if (gst_element_set_state(s.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("webrtcbin offerer: the pipeline cannot start");
    // Made before any offer, so that the offer has a section for it. Null options leave the
    // channel ordered and reliable. The returned reference is ours and is dropped in the
    // destructor.
    g_signal_emit_by_name(s.webrtc, "create-data-channel", label.c_str(), nullptr, &s.channel);
    if (!s.channel) throw std::runtime_error("webrtcbin offerer: no data channel");
    g_signal_connect(s.channel, "on-message-string", G_CALLBACK(&State::onString), &s);
    g_signal_connect(s.channel, "on-message-data", G_CALLBACK(&State::onData), &s);
    g_signal_connect(s.channel, "notify::ready-state", G_CALLBACK(&State::onStateNotify), &s);
}

WebRtcBinOfferer::~WebRtcBinOfferer() {
    auto& s = *state_;
    // Stopped first: no signal runs after this.
    gst_element_set_state(s.pipeline, GST_STATE_NULL);
    if (s.channel) {
        g_signal_handlers_disconnect_by_data(s.channel, &s);
        g_object_unref(s.channel);
    }
    g_signal_handlers_disconnect_by_data(s.webrtc, &s);
    // Releases webrtcbin too, which the pipeline owns; that is why its signals are disconnected
    // before this.
    gst_object_unref(s.pipeline);
}

std::string WebRtcBinOfferer::createOffer() {
    auto& s = *state_;
    GstStructure* reply = s.replyOf([&](GstPromise* p) { g_signal_emit_by_name(s.webrtc, "create-offer", nullptr, p); });
    GstWebRTCSessionDescription* offer = nullptr;
    // The getter copies the boxed description, so the reply can be freed while `offer` stays
    // valid.
    if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (reply) gst_structure_free(reply);
    if (!offer) throw std::runtime_error("webrtcbin offerer: no offer");
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    // webrtcbin offers 65536 bytes as its largest message and sends no more
    // than that; a browser takes and sends what the host's answer allows.
    const auto sdp = webrtc::sdp::withMaxMessageSize(text, s.ownMessageSize.value_or(webrtc::kMaxMessageSize));
    g_free(text);
    gst_webrtc_session_description_free(offer);
    // The altered text is both set locally and returned, so this peer and the host work from the
    // same size limit.
    s.setDescription("set-local-description", GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    return sdp;
}

// With an own size set, the host's limit is overwritten before webrtcbin reads it. After
// ignoreHostMessageSize(1000000), an answer that allows 262144 bytes is applied as if it allowed
// 1000000.
void WebRtcBinOfferer::setAnswer(const std::string& sdp) {
    const auto& own = state_->ownMessageSize;
    state_->setDescription("set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER,
                           own ? webrtc::sdp::withMaxMessageSize(sdp, *own) : sdp);
}

void WebRtcBinOfferer::ignoreHostMessageSize(int bytes) { state_->ownMessageSize = bytes; }

void WebRtcBinOfferer::addCandidate(const webrtc::IceCandidate& candidate) {
    // An empty candidate is an end mark with nothing to add. One without a line index goes to
    // section 0, the only one in an offer of a single data channel.
    if (candidate.candidate.empty()) return;
    g_signal_emit_by_name(state_->webrtc, "add-ice-candidate", guint(candidate.sdpMLineIndex.value_or(0)),
                          candidate.candidate.c_str());
}

// The state is checked at once, after each ready-state change and a last time when the limit runs
// out. A channel that closes instead of opening keeps the caller waiting for the whole limit, and
// the result is then false.
bool WebRtcBinOfferer::waitOpen(std::chrono::milliseconds limit) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, limit, [&] { return s.channelState() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN; });
}

// The sender and the buffered-amount reader hold the bare channel pointer without a reference, so
// they must not be called once the peer is gone. `received` is shared and outlives it. The stream
// id is read once, here.
webrtc::DataChannelSink WebRtcBinOfferer::sink() {
    GstWebRTCDataChannel* channel = state_->channel;
    auto received = state_->received;
    const auto stream = state_->stream();
    return webrtc::DataChannelSink{
        [channel, received, stream](const std::string& bytes, bool isBinary) -> bool {
            bool sent;
            if (isBinary) {
                GBytes* data = g_bytes_new(bytes.data(), bytes.size());
                sent = gst_webrtc_data_channel_send_data_full(channel, data, nullptr);
                g_bytes_unref(data);
            } else {
                sent = gst_webrtc_data_channel_send_string_full(channel, bytes.c_str(), nullptr);
            }
            // Counted only when the channel took the message; a refused one is never acknowledged
            // and would stay in the tally of unacknowledged bytes.
            if (sent) received->acknowledgements.handed(stream, bytes.size());
            return sent;
        },
        [channel]() -> std::uint64_t {
            guint64 amount = 0;
            g_object_get(channel, "buffered-amount", &amount, nullptr);
            return amount;
        },
        [received, stream] { return received->acknowledgements.unacknowledged(stream); },
    };
}

void WebRtcBinOfferer::closeChannel() { gst_webrtc_data_channel_close(state_->channel); }

// createOffer() and setAnswer() block the thread that runs this coroutine until webrtcbin replies.
// The host's answer is set on the host before the offerer gets it.
awaitable<void> negotiate(webrtc::PeerConnection& host, WebRtcBinOfferer& offerer) {
    webrtc::SessionDescription offer{webrtc::SessionDescription::Type::offer, offerer.createOffer()};
    co_await host.setRemoteDescription(std::move(offer));
    webrtc::MediaConstraints constraints;
    auto answer = co_await host.createAnswer(std::move(constraints));
    if (!answer) throw std::runtime_error("the host gave no answer");
    co_await host.setLocalDescription(*answer);
    offerer.setAnswer(answer->sdp);
}

// Candidates arrive on a webrtcbin thread, so each is handed to the strand as a coroutine of its
// own. The host is locked when that coroutine runs: a candidate that comes after the host has gone
// is dropped, and a live host is kept until the call ends. Errors from adding a candidate are not
// reported, because the coroutine is detached.
WebRtcBinOfferer::Events offererEvents(std::weak_ptr<webrtc::PeerConnection> host, asio::any_io_executor strand,
                                       std::function<void(std::string bytes, bool isBinary)> message) {
    return WebRtcBinOfferer::Events{
        [host = std::move(host), strand](webrtc::IceCandidate candidate) {
            asio::co_spawn(
                strand,
                [host, candidate]() -> awaitable<void> {
                    if (auto connection = host.lock()) co_await connection->addIceCandidate(candidate);
                },
                asio::detached);
        },
        std::move(message),
    };
}

}  // namespace korvalinth::testing
