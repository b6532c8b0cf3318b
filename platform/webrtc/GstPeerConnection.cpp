#include "platform/webrtc/GstPeerConnection.h"

#include "platform/runtime/LogText.h"
#include "platform/runtime/TaskFailures.h"
#include "platform/runtime/WorkerThread.h"
#include "platform/webrtc/GstDataChannel.h"
#include "platform/webrtc/GstIceServers.h"
#include "platform/webrtc/GstSctpLengths.h"
#include "platform/webrtc/GstVideoBranch.h"
#include "platform/webrtc/IceSocketBuffers.h"
#include "platform/webrtc/SdpTools.h"

#define GST_USE_UNSTABLE_API
#include <agent.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/nice/nicetransport.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace korvalinth::webrtc {
namespace {

using Clock = std::chrono::steady_clock;

// Pipelines end here, on a thread of our own: never on a streaming thread,
// where going to NULL deadlocks.
runtime::WorkerThread& teardownThread() {
    // Shared by all connections and created on first use, so it does not depend on the lifetime of
    // the one being closed.
    static runtime::WorkerThread thread("gst-teardown");
    return thread;
}

void ensureGstInit() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// ---- promises ----------------------------------------------------------

using Reply = std::shared_ptr<GstStructure>;

// Completes `handler` once, on its own executor, with the promise's reply or
// its error. A promise dropped without a reply completes with an error, so
// no caller waits for good.
template <class Handler>
struct PendingPromise {
    Handler handler;
    std::atomic<bool> done{false};

    void complete(std::exception_ptr error, Reply reply) {
        // Both `changed` and `destroyed` come here. After a normal reply `changed` sets the flag,
        // and when the promise is freed later, `destroyed` finds it set and only deletes the
        // object.
        if (done.exchange(true)) return;
        // Read before the handler is moved into the posted function, since a moved-from handler
        // may no longer know its executor.
        auto executor = asio::get_associated_executor(handler);
        // Posted instead of called, so the waiting coroutine does not continue on the webrtcbin
        // thread that answered the promise.
        asio::post(executor, [h = std::move(handler), error, reply]() mutable { std::move(h)(error, reply); });
    }

    static void changed(GstPromise* promise, gpointer data) {
        auto* self = static_cast<PendingPromise*>(data);
        // The promise has its result by now: this wait returns at once.
        auto result = gst_promise_wait(promise);
        if (result != GST_PROMISE_RESULT_REPLIED) {
            self->complete(std::make_exception_ptr(WebRtcError("the WebRTC operation was interrupted")), nullptr);
            return;
        }
        const GstStructure* reply = gst_promise_get_reply(promise);
        GError* error = nullptr;
        // webrtcbin reports a failed operation as an ordinary reply with an `error` field, so a
        // replied promise alone does not mean success.
        if (reply && gst_structure_has_field(reply, "error")) gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        if (error) {
            std::string text = error->message ? error->message : "unknown error";
            g_error_free(error);
            self->complete(std::make_exception_ptr(WebRtcError(text)), nullptr);
            return;
        }
        // The reply belongs to the promise and goes away with it, so the waiter gets a copy that
        // frees itself. An operation that replies with nothing succeeds with a null `Reply`, which
        // callers must check for.
        self->complete(nullptr, reply ? Reply(gst_structure_copy(reply), gst_structure_free) : nullptr);
    }

    static void destroyed(gpointer data) {
        auto* self = static_cast<PendingPromise*>(data);
        // Does nothing when a result was already delivered; otherwise it is what wakes the waiter.
        self->complete(std::make_exception_ptr(WebRtcError("the WebRTC operation was dropped")), nullptr);
        delete self;
    }
};

// Emits one webrtcbin action with a promise and waits for its reply without
// blocking any thread; resumes on the caller's executor.
template <class Emit>
awaitable<Reply> awaitPromise(Emit emit) {
    return asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, Reply)>(
        [emit = std::move(emit)](auto handler) mutable {
            using Pending = PendingPromise<decltype(handler)>;
            // Owned by the promise from the next line on: `destroyed` deletes it when the last
            // reference to the promise goes.
            auto* pending = new Pending{std::move(handler)};
            GstPromise* promise = gst_promise_new_with_change_func(&Pending::changed, pending, &Pending::destroyed);
            emit(promise);
            // Drops our reference only. webrtcbin holds its own while it works, and if it took
            // none, this line ends the promise and so completes the waiter with an error.
            gst_promise_unref(promise);
        },
        use_awaitable);
}

// The caller owns the result and must free it. Throws when no message comes out of the text.
GstWebRTCSessionDescription* parseDescription(const SessionDescription& description) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(description.sdp.c_str(), &message);
    if (!message) throw WebRtcError("the session description cannot be parsed");
    // Every type other than an offer is treated as an answer.
    auto type = description.type == SessionDescription::Type::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
    // Takes over `message`, so it is not freed here.
    return gst_webrtc_session_description_new(type, message);
}

// ---- state mapping -------------------------------------------------------

SignalingState signalingState(GstWebRTCSignalingState state) {
    // There is no default case, so a compiler can point out a state added later; at run time an
    // unlisted value ends as closed, as it does in `iceStateOf`.
    switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE: return SignalingState::stable;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return SignalingState::haveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return SignalingState::haveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return SignalingState::haveLocalPranswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return SignalingState::haveRemotePranswer;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED: break;
    }
    return SignalingState::closed;
}

// webrtcbin's ICE connection state can stay "new" for a working session; its
// connection state moves reliably, so the ICE state is derived from it.
IceConnectionState iceStateOf(GstWebRTCPeerConnectionState state) {
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return IceConnectionState::newState;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return IceConnectionState::checking;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return IceConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return IceConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: break;
    }
    return IceConnectionState::closed;
}

// ---- peer connection --------------------------------------------------------

// The browser sends RTCP receiver reports about once a second while it
// receives video. Their absence for this long means the peer is gone, even
// though webrtcbin keeps saying "connected".
constexpr auto kPeerSilenceLimit = std::chrono::seconds(12);

class GstPeerConnection final : public PeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
public:
    GstPeerConnection(asio::any_io_executor pool, const RtcConfiguration& configuration)
        : strand_(asio::make_strand(pool)), videoSource_(std::make_shared<GstVideoSource>()) {
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        if (!pipeline_ || !webrtc_) throw WebRtcError("webrtcbin is not available");
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        for (const auto& unused : applyIceServers(webrtc_, configuration.iceServers)) log(unused.level, unused.line);
        withNiceAgent([](NiceAgent* agent) {
            g_object_set(agent, "upnp", FALSE, nullptr);
            enlargeSelectedSocketBuffers(agent);
        });
    }

    ~GstPeerConnection() override { close(); }

    // Connects the signals and starts the pipeline; separate from the
    // constructor because the signals hold weak references to this object.
    void start() {
        auto self = shared_from_this();
        connectWeak(webrtc_, "on-ice-candidate", &GstPeerConnection::onIceCandidate, self);
        connectWeak(webrtc_, "on-data-channel", &GstPeerConnection::onDataChannel, self);
        connectWeak(webrtc_, "notify::signaling-state", &GstPeerConnection::onSignalingNotify, self);
        connectWeak(webrtc_, "notify::connection-state", &GstPeerConnection::onConnectionNotify, self);
        connectWeak(webrtc_, "notify::ice-gathering-state", &GstPeerConnection::onGatheringNotify, self);
        if (GstElement* rtpbin = childByFactory("rtpbin")) {
            connectWeak(rtpbin, "on-ssrc-active", &GstPeerConnection::onRtcpFromPeer, self);
            gst_object_unref(rtpbin);
        }
        observeSctp(pipeline_, received_);
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
        gst_bus_set_sync_handler(bus, &GstPeerConnection::onBusMessage, weakData(self),
                                 [](gpointer data) { delete static_cast<std::weak_ptr<GstPeerConnection>*>(data); });
        gst_object_unref(bus);
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            throw WebRtcError("the WebRTC pipeline cannot start");
        asio::co_spawn(strand_, [weak = weak_from_this(), strand = strand_] { return watchLiveness(weak, strand); },
                       runtime::loggedDetached("peer connection liveness watch"));
    }

    void setObserver(std::weak_ptr<PeerConnectionObserver> observer) override {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }

    awaitable<void> setRemoteDescription(SessionDescription description) override {
        if (description.type == SessionDescription::Type::offer) prepareForOffer(description.sdp);
        // Parsed before the restart flag is taken: a description that cannot be parsed throws here
        // and leaves the restart pending for the next offer.
        auto* parsed = parseDescription(description);
        bool restarting = restartPending_.exchange(false);
        co_await awaitPromise([this, parsed](GstPromise* promise) {
            g_signal_emit_by_name(webrtc_, "set-remote-description", parsed, promise);
            // Freed as soon as the signal returns, since webrtcbin does not take the description
            // over.
            gst_webrtc_session_description_free(parsed);
        });
        // Frames sent while the old path was dead are lost, and the ones after them depend on
        // them. A key frame lets the peer decode again; it is asked for only after the description
        // was accepted, as a failure throws above.
        if (restarting) requestKeyFrame();
    }

    // The constraints are not used. An error from webrtcbin is thrown, while a reply without an
    // answer gives an empty result.
    awaitable<std::optional<SessionDescription>> createAnswer(MediaConstraints) override {
        auto reply = co_await awaitPromise(
            [this](GstPromise* promise) { g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise); });
        GstWebRTCSessionDescription* answer = nullptr;
        if (reply && gst_structure_has_field(reply.get(), "answer"))
            gst_structure_get(reply.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        if (!answer) co_return std::nullopt;
        gchar* text = gst_sdp_message_as_text(answer->sdp);
        // The answer states the largest message this side accepts, the same limit the data
        // channels' joiners are built with.
        SessionDescription result{SessionDescription::Type::answer, sdp::withMaxMessageSize(text, kMaxMessageSize)};
        g_free(text);
        gst_webrtc_session_description_free(answer);
        co_return result;
    }

    awaitable<void> setLocalDescription(SessionDescription description) override {
        // Applied again because the caller passes in the text and may have changed it since
        // `createAnswer`.
        description.sdp = sdp::withMaxMessageSize(description.sdp, kMaxMessageSize);
        {
            std::lock_guard lock(mutex_);
            // Stored before webrtcbin gets the description: setting it starts the gathering, and
            // `onIceCandidate` needs these ids from the first candidate on.
            localMids_ = sdp::mediaIds(description.sdp);
        }
        auto* parsed = parseDescription(description);
        co_await awaitPromise([this, parsed](GstPromise* promise) {
            g_signal_emit_by_name(webrtc_, "set-local-description", parsed, promise);
            gst_webrtc_session_description_free(parsed);
        });
    }

    awaitable<void> addIceCandidate(IceCandidate candidate) override {
        // A missing index counts as 0. A negative one must be stopped here, since the conversion
        // below would turn -1 into 4294967295.
        if (candidate.sdpMLineIndex.value_or(0) < 0) throw WebRtcError("the candidate's m-line index is negative");
        if (candidate.candidate.empty()) co_return;  // the end of the remote side's candidates
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(candidate.sdpMLineIndex.value_or(0)),
                              candidate.candidate.c_str());
        co_return;
    }

    std::shared_ptr<VideoSource> videoSource() override { return videoSource_; }

    void requestKeyFrame() override {
        GstElement* encoder = nullptr;
        {
            std::lock_guard lock(mutex_);
            // The extra reference keeps the encoder alive if `close` drops the connection's own
            // while the event is on its way. The event is sent after the lock is released because
            // it runs through pipeline code.
            if (encoder_) encoder = GST_ELEMENT(gst_object_ref(encoder_));
        }
        if (!encoder) return;
        // No running time means as soon as possible, and TRUE asks for the stream headers to be
        // repeated with the key frame, so a decoder can start from it alone.
        gst_element_send_event(encoder, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(encoder);
    }

    // May be called repeatedly; the destructor calls it too. The first call takes the pipeline and
    // later ones find null and return.
    void close() override {
        GstElement* pipeline = nullptr;
        std::vector<std::weak_ptr<GstDataChannel>> channels;
        {
            std::lock_guard lock(mutex_);
            std::swap(pipeline, pipeline_);
            if (encoder_) gst_object_unref(encoder_);
            encoder_ = nullptr;
            channels.swap(channels_);
        }
        if (!pipeline) return;
        // The channels are ended before the pipeline stops, so a sender who still holds one is
        // refused at once. This runs on a copy of the list, without the lock.
        for (const auto& weak : channels)
            if (auto channel = weak.lock()) channel->end("the connection is closed");
        // Takes the appsrc away from the video source, which callers may hold longer than the
        // connection.
        videoSource_->attach(nullptr);
        // Captures only the pipeline, so the job may run after this object is destroyed, as it
        // does when the destructor calls `close`.
        teardownThread().submit([pipeline] {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        });
    }

private:
    // Returns a strong pointer, so the observer cannot vanish during a call. Null when none is set
    // or it is gone.
    std::shared_ptr<PeerConnectionObserver> observer() const {
        std::lock_guard lock(mutex_);
        return observer_.lock();
    }

    template <class F>
    void withNiceAgent(F f) {
        // Runs `f` before returning, and not at all when there is no ICE agent or it is not built
        // on libnice. The agent is borrowed for the call: its reference is dropped afterwards, so
        // `f` must not keep the pointer.
        GObject* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        if (!ice) return;
        NiceAgent* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            f(agent);
            g_object_unref(agent);
        }
        g_object_unref(ice);
    }

    GstElement* childByFactory(const char* factoryName) {
        // Searches nested bins as well, since the element wanted may lie at any depth inside
        // webrtcbin.
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
        GValue item = G_VALUE_INIT;
        GstElement* found = nullptr;
        while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory && g_strcmp0(GST_OBJECT_NAME(factory), factoryName) == 0)
                found = GST_ELEMENT(gst_object_ref(element));
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        return found;
    }

    // Before an offer is set: the video branch with the offer's payload type,
    // and, for an ICE restart, a restarted ICE stream.
    void prepareForOffer(const std::string& offer) {
        auto ufrag = sdp::iceUfrag(offer);
        {
            std::lock_guard lock(mutex_);
            // A changed fragment is how an offer asks for an ICE restart. With offers carrying
            // "aaaa", "aaaa" and "bbbb", the first is just remembered, the second changes nothing
            // and the third sets the flag. An offer without a fragment leaves the remembered one
            // alone.
            if (ufrag && remoteUfrag_ && *ufrag != *remoteUfrag_) restartPending_ = true;
            if (ufrag) remoteUfrag_ = ufrag;
        }
        if (restartPending_) restartIce();
        bool haveBranch;
        {
            std::lock_guard lock(mutex_);
            // The encoder doubles as the mark that the branch exists, so later offers keep the
            // codec and payload type of the first usable one. If no codec fitted, it stays null
            // and the next offer tries again.
            haveBranch = encoder_ != nullptr;
        }
        if (!haveBranch) buildVideoBranch(offer);
    }

    // webrtcbin answers a restart with its old credentials and keeps its old
    // pair, which stays dead after a real path failure. Restarting the libnice
    // stream makes it check afresh; its old credentials are put back, as the
    // answer still carries them.
    void restartIce() {
        auto stream = bundledIceStream();
        withNiceAgent([stream](NiceAgent* agent) {
            gchar* ufrag = nullptr;
            gchar* pwd = nullptr;
            // Must come before the restart, which replaces the credentials with new ones. A stream
            // without credentials is left as it is.
            if (!nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd)) return;
            nice_agent_restart_stream(agent, stream);
            nice_agent_set_local_credentials(agent, stream, ufrag, pwd);
            g_free(ufrag);
            g_free(pwd);
        });
        log(LogLevel::info, "ice restart: stream " + std::to_string(stream) + " restarted");
    }

    // The libnice stream that carries the bundle: the one under the data
    // channels' transport (the first stream when there is none).
    guint bundledIceStream() {
        // libnice numbers its streams from 1.
        guint id = 1;
        GObject* sctp = nullptr;
        g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
        if (!sctp) return id;
        GObject* dtls = nullptr;
        g_object_get(sctp, "transport", &dtls, nullptr);
        GObject* ice = nullptr;
        if (dtls) g_object_get(dtls, "transport", &ice, nullptr);
        // The transports are followed from SCTP over DTLS to ICE. The type is compared by name
        // before the cast, because the field read after it exists only in libnice's transport;
        // with any other the default stays.
        if (ice && g_strcmp0(G_OBJECT_TYPE_NAME(ice), "GstWebRTCNiceTransport") == 0) {
            auto* stream = reinterpret_cast<GstWebRTCNiceTransport*>(ice)->stream;
            if (stream) id = reinterpret_cast<GstWebRTCICEStream*>(stream)->stream_id;
        }
        if (ice) g_object_unref(ice);
        if (dtls) g_object_unref(dtls);
        // Reading an object property gives a new reference, so each one obtained on the way is
        // dropped.
        g_object_unref(sctp);
        return id;
    }

    void buildVideoBranch(const std::string& offer) {
        auto choice = sdp::chooseVideoCodec(offer);
        if (!choice) {
            log(LogLevel::warning, "offer has no video codec this host can send");
            // Not an error: the session goes on without video, and data channels still work.
            return;
        }
        GError* error = nullptr;
        // TRUE exposes the branch's unlinked pad on the bin itself, which is the `src` pad fetched
        // further down.
        GstElement* branch = gst_parse_bin_from_description(videoBranchDescription(*choice).c_str(), TRUE, &error);
        if (!branch) {
            std::string text = error && error->message ? error->message : "unknown error";
            if (error) g_error_free(error);
            throw WebRtcError("the video encoder cannot be built: " + text);
        }
        addHeaderExtensions(branch, *choice);
        GstCaps* caps = gst_caps_from_string(rtpCaps(*choice).c_str());
        GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc_), "sink_%u");
        // Asking for the pad makes webrtcbin create a transceiver with these caps. It has to exist
        // before the offer is set, so that the offer's video section finds it.
        GstPad* sink = gst_element_request_pad(webrtc_, templ, nullptr, caps);
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            // The host only sends video, and the preference holds the answer to the codec and
            // payload type chosen from the offer.
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                         caps, nullptr);
            gst_object_unref(transceiver);
        }
        gst_caps_unref(caps);
        // The pipeline takes the branch over. Adding it comes before linking, since pads can be
        // linked only when their elements share a parent.
        gst_bin_add(GST_BIN(pipeline_), branch);
        GstPad* src = gst_element_get_static_pad(branch, "src");
        if (gst_pad_link(src, sink) != GST_PAD_LINK_OK) log(LogLevel::error, "video branch cannot be linked");
        gst_object_unref(src);
        gst_object_unref(sink);
        // The pipeline is already playing, and an element added to it does not follow on its own.
        // It is started only after linking, so its first buffers have somewhere to go.
        gst_element_sync_state_with_parent(branch);
        GstElement* appsrc = gst_bin_get_by_name(GST_BIN(branch), "videosrc");
        {
            std::lock_guard lock(mutex_);
            // The lookup returns a reference, kept until `close`. From here on key frames can be
            // requested and the silence check applies.
            encoder_ = gst_bin_get_by_name(GST_BIN(branch), "encoder");
        }
        // Attached last, when the branch is linked and started, so frames do not enter a
        // half-built one.
        videoSource_->attach(appsrc);
        gst_object_unref(appsrc);
        log(LogLevel::info, std::string("video codec=") + codecName(choice->codec) +
                                " pt=" + std::to_string(choice->payloadType));
    }

    void reportIceState(IceConnectionState state) {
        {
            std::lock_guard lock(mutex_);
            // Two sources report here, the connection signal and the periodic check, so repeats
            // are dropped. A peer silent for a minute gives one failure rather than one every
            // second.
            if (state == reportedIce_) return;
            reportedIce_ = state;
        }
        // Called after the lock is released, and `observer()` takes the same lock.
        if (auto o = observer()) o->iceConnectionStateChanged(state);
    }

    static awaitable<void> watchLiveness(std::weak_ptr<GstPeerConnection> weak, asio::strand<asio::any_io_executor> strand) {
        // The strong pointer lives only inside one round of the loop, so nothing keeps the
        // connection alive during the wait. The coroutine ends at the first tick after the
        // connection is closed or gone, about a second later at most unless the executor is busy.
        asio::steady_timer timer(strand);
        for (;;) {
            timer.expires_after(std::chrono::seconds(1));
            co_await timer.async_wait(use_awaitable);
            auto self = weak.lock();
            if (!self) co_return;
            // Comes before the checks below because stalled messages must be released on
            // connections without video too.
            for (const auto& channel : self->openChannels()) channel->releaseStalled();
            bool sendsVideo;
            {
                std::lock_guard lock(self->mutex_);
                if (!self->pipeline_) co_return;
                sendsVideo = self->encoder_ != nullptr;
            }
            // The reports answer our video; without it there is nothing to watch.
            if (!sendsVideo || self->connectionState_ != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) continue;
            // Rebuilt from the tick count that `heardFromPeer` stores. Last heard at 100 s and now
            // at 113 s gives 13 s, above the limit of 12, so a failure is reported; at exactly 12
            // s it is not yet.
            auto silentFor = Clock::now() - Clock::time_point(Clock::duration(self->lastHeardFrom_.load()));
            if (silentFor > kPeerSilenceLimit) {
                log(LogLevel::warning, "peer silent for " +
                                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silentFor).count()) +
                                           " s: reporting ICE failure");
                self->reportIceState(IceConnectionState::failed);
            } else {
                // Takes a reported failure back once reports arrive again. In the usual case the
                // state is unchanged and `reportIceState` drops it.
                self->reportIceState(IceConnectionState::connected);
            }
        }
    }

    // An atomic count of clock ticks, so webrtcbin's thread can write it without taking the lock.
    void heardFromPeer() { lastHeardFrom_ = Clock::now().time_since_epoch().count(); }

    // The channels that still exist, whatever their state. Strong pointers are returned so that
    // the caller can work on them after `mutex_` is released, which matters because releasing a
    // message runs foreign handlers.
    std::vector<std::shared_ptr<GstDataChannel>> openChannels() const {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<GstDataChannel>> open;
        for (const auto& weak : channels_)
            if (auto channel = weak.lock()) open.push_back(std::move(channel));
        return open;
    }

    // -- webrtcbin signals, all on its own thread ----------------------------

    static void onIceCandidate(GstElement*, guint mline, const gchar* candidate, gpointer data) {
        auto self = lockData<GstPeerConnection>(data);
        // An empty candidate is not passed on; the end of gathering is reported by the gathering
        // state instead.
        if (!self || !candidate || !*candidate) return;
        IceCandidate result{candidate, std::nullopt, std::int32_t(mline)};
        {
            std::lock_guard lock(self->mutex_);
            // With local ids "video" and "data", index 1 gives "data". Index 2 is out of range, so
            // the candidate goes out with its index alone.
            if (mline < self->localMids_.size() && !self->localMids_[mline].empty()) result.sdpMid = self->localMids_[mline];
        }
        if (auto o = self->observer()) o->localCandidate(result);
    }

    static void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
        auto self = lockData<GstPeerConnection>(data);
        if (!self) return;
        auto wrapped = std::make_shared<GstDataChannel>(channel, self->received_);
        // Connected before the observer hears of the channel, so events of the channel are not
        // lost in between.
        wrapped->connectSignals();
        {
            std::lock_guard lock(self->mutex_);
            // Only a weak pointer is kept: the observer must hold the channel, or it is destroyed
            // when this function returns. It is listed before the observer is told, so a `close`
            // made from there ends it as well.
            self->channels_.push_back(wrapped);
        }
        if (auto o = self->observer()) o->dataChannelOpened(wrapped);
    }

    static void onSignalingNotify(GstElement* webrtc, GParamSpec*, gpointer data) {
        auto self = lockData<GstPeerConnection>(data);
        if (!self) return;
        GstWebRTCSignalingState state{};
        // The notification says only that the property changed, so its value is read here.
        g_object_get(webrtc, "signaling-state", &state, nullptr);
        if (auto o = self->observer()) o->signalingStateChanged(signalingState(state));
    }

    static void onConnectionNotify(GstElement* webrtc, GParamSpec*, gpointer data) {
        auto self = lockData<GstPeerConnection>(data);
        if (!self) return;
        GstWebRTCPeerConnectionState state{};
        g_object_get(webrtc, "connection-state", &state, nullptr);
        // Set before the state: otherwise the periodic check could see a connected peer with a
        // time that is still 0 or from an earlier connection, and report a failure at once.
        if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) self->heardFromPeer();
        self->connectionState_ = state;
        self->reportIceState(iceStateOf(state));
    }

    static void onGatheringNotify(GstElement* webrtc, GParamSpec*, gpointer data) {
        auto self = lockData<GstPeerConnection>(data);
        if (!self) return;
        GstWebRTCICEGatheringState state{};
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        // The number is carried over unchanged, so both enums must keep the same values.
        if (auto o = self->observer()) o->iceGatheringStateChanged(IceGatheringState(int(state)));
    }

    static void onRtcpFromPeer(GstElement*, guint, guint, gpointer data) {
        if (auto self = lockData<GstPeerConnection>(data)) self->heardFromPeer();
    }

    // A message that the sync handler drops is its to release; each one holds
    // its source, so a message kept keeps the whole pipeline alive.
    static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
        if (auto self = lockData<GstPeerConnection>(data)) self->handleBusMessage(message);
        gst_message_unref(message);
        return GST_BUS_DROP;
    }

    void handleBusMessage(GstMessage* message) {
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_LATENCY:
            // A branch added while playing changes the latency; recalculating
            // it here, on a streaming thread, could deadlock.
            asio::post(strand_, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    // Held during the recalculation, so `close` cannot take the pipeline away in
                    // the middle. After a close there is nothing to recalculate.
                    std::lock_guard lock(self->mutex_);
                    if (self->pipeline_) gst_bin_recalculate_latency(GST_BIN(self->pipeline_));
                }
            });
            break;
        case GST_MESSAGE_ERROR:
        case GST_MESSAGE_WARNING: {
            GError* error = nullptr;
            // Both calls hand out an error that the code must free, and the debug text is not
            // asked for.
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) gst_message_parse_error(message, &error, nullptr);
            else gst_message_parse_warning(message, &error, nullptr);
            log(GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? LogLevel::error : LogLevel::warning,
                std::string("webrtc pipeline: ") + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": " +
                    (error && error->message ? error->message : "unknown"));
            if (error) g_error_free(error);
            break;
        }
        default: break;
        }
    }

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<GstVideoSource> videoSource_;
    // Shared with every channel, so a channel that outlives the connection can still read its
    // counts.
    std::shared_ptr<SctpReceived> received_ = std::make_shared<SctpReceived>();
    // Null once closed; `close` swaps it out under `mutex_`.
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;  // owned by the pipeline

    mutable std::mutex mutex_;  // guards the fields below
    std::weak_ptr<PeerConnectionObserver> observer_;
    std::vector<std::string> localMids_;
    std::vector<std::weak_ptr<GstDataChannel>> channels_;
    std::optional<std::string> remoteUfrag_;
    // Holds a reference. Null until a video branch is built and again after `close`.
    GstElement* encoder_ = nullptr;
    IceConnectionState reportedIce_ = IceConnectionState::newState;

    // Set by `prepareForOffer` and taken by `setRemoteDescription`, which then asks for a key
    // frame.
    std::atomic<bool> restartPending_{false};
    std::atomic<GstWebRTCPeerConnectionState> connectionState_{GST_WEBRTC_PEER_CONNECTION_STATE_NEW};
    // Ticks of the steady clock, 0 until the first connect.
    std::atomic<Clock::rep> lastHeardFrom_{0};
};

}  // namespace

// GStreamer has to be initialized before the first connection creates its elements.
GstBackend::GstBackend(asio::any_io_executor pool) : pool_(std::move(pool)) { ensureGstInit(); }

std::shared_ptr<PeerConnection> GstBackend::create(const RtcConfiguration& configuration) {
    try {
        auto connection = std::make_shared<GstPeerConnection>(pool_, configuration);
        // A separate step because it needs the `shared_ptr` made above. If it throws, that pointer
        // is released and the destructor stops the pipeline.
        connection->start();
        return connection;
    } catch (const WebRtcError& error) {
        log(LogLevel::error, std::string("peer connection not created: ") + error.what());
        // Only a `WebRtcError` becomes a null result that callers must check; any other exception
        // passes through.
        return nullptr;
    }
}

}  // namespace korvalinth::webrtc
