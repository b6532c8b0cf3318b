/*
 * Gathers local ICE candidates without a remote peer, using a throwaway pipeline that holds a
 * single webrtcbin. `start` creates a data channel, asks for an offer, and `onOffer` sets that
 * offer as the local description, which sets gathering off. Candidates, completion and failure
 * then reach the caller's handlers from webrtcbin's callbacks. The callbacks hold weak references
 * and ask for their handler under the lock, so `close` silences them; the pipeline itself is
 * stopped on a separate thread.
 */
#include "platform/webrtc/GstIceServers.h"
#include "platform/webrtc/IceGatherer.h"
#include "platform/runtime/WorkerThread.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <mutex>
#include <optional>

namespace korvalinth::webrtc {
namespace {

// Gatherers end here: webrtcbin must not be stopped from its own threads.
runtime::WorkerThread& closingThread() {
    // Created on first use and shared by all gatherers, so the thread outlives the gatherer that
    // submits to it.
    static runtime::WorkerThread thread("ice-gatherer-close");
    return thread;
}

void ensureGstInit() {
    // Several threads may start gatherers at once; the others wait here until the first has
    // finished the initialization.
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Must be owned by a `shared_ptr` before `start` runs: the callbacks take weak references from it,
// and without an owner those would be empty and every event would be lost.
class GstIceGatherer final : public IceGatherer, public std::enable_shared_from_this<GstIceGatherer> {
public:
    using Weak = std::weak_ptr<GstIceGatherer>;

    explicit GstIceGatherer(IceGatherer::Events events) : events_(std::move(events)) {}
    ~GstIceGatherer() override { close(); }

    // True means only that the negotiation is under way; a later failure comes through the
    // `failed` event. After false, the pipeline made so far is left for `close`, which the
    // destructor calls.
    bool start(const RtcConfiguration& configuration, const std::string& channelLabel) {
        pipeline_ = gst_pipeline_new(nullptr);
        GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
        if (!pipeline_ || !webrtc) {
            // Not yet in the pipeline, so nothing else would release it.
            if (webrtc) gst_object_unref(webrtc);
            return false;
        }
        gst_bin_add(GST_BIN(pipeline_), webrtc);
        g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        applyIceServers(webrtc, configuration.iceServers);
        disableUpnp(webrtc);
        // Connected before the pipeline plays and before the offer is asked for, so no early
        // candidate or state change is missed.
        connect(webrtc, "on-ice-candidate", G_CALLBACK(&GstIceGatherer::onCandidate));
        connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(&GstIceGatherer::onGatheringState));
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;

        // An offer needs at least one media or data section for webrtcbin to gather candidates.
        // The data channel supplies it, so it must exist before `create-offer`. Its reference is
        // dropped at once because nothing is sent on it.
        GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(webrtc, "create-data-channel", channelLabel.c_str(), options, &channel);
        gst_structure_free(options);
        if (channel) g_object_unref(channel);

        GstPromise* promise = gst_promise_new_with_change_func(&GstIceGatherer::onOffer, new Weak(weak_from_this()),
                                                               &GstIceGatherer::dropWeak);
        g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
        return true;
    }

    void close() override {
        GstElement* pipeline = nullptr;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            // Taken out under the lock, so of several calls, the destructor's included, just one
            // gets the pipeline and the others return.
            std::swap(pipeline, pipeline_);
        }
        if (!pipeline) return;
        // The job captures the pipeline alone, so the gatherer may be destroyed before the job
        // runs.
        closingThread().submit([pipeline] {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        });
    }

private:
    static void dropWeak(gpointer data) { delete static_cast<Weak*>(data); }
    // Signal closures pass a second argument to their destroy function, hence this adapter around
    // `dropWeak`.
    static void dropWeakClosure(gpointer data, GClosure*) { dropWeak(data); }
    static std::shared_ptr<GstIceGatherer> locked(gpointer data) { return static_cast<Weak*>(data)->lock(); }

    void connect(GstElement* webrtc, const char* signal, GCallback callback) {
        // Each connection gets a weak pointer of its own on the heap, deleted when the handler is
        // disconnected.
        g_signal_connect_data(webrtc, signal, callback, new Weak(weak_from_this()), &GstIceGatherer::dropWeakClosure,
                              GConnectFlags(0));
    }

    // The event's handler, or nothing once closed. Called without the lock
    // held, since a handler may close this gatherer.
    template <class Member>
    auto handler(Member member) {
        // The handler is copied under the lock and called after it is released. A copy taken just
        // before `close` can therefore still run just after it.
        std::lock_guard lock(mutex_);
        return closed_ ? std::remove_cvref_t<decltype(events_.*member)>{} : events_.*member;
    }

    static void onCandidate(GstElement*, guint, gchar* line, gpointer data) {
        auto self = locked(data);
        if (!self || !line) return;
        if (auto candidate = self->handler(&Events::candidate)) candidate(line);
    }

    static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        // The notification comes for every change of state; only the last one matters here.
        if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
        auto self = locked(data);
        if (!self) return;
        if (auto complete = self->handler(&Events::complete)) complete();
    }

    void fail() {
        if (auto failed = handler(&Events::failed)) failed();
    }

    // The offer's reply, on webrtcbin's thread: set it as the local description.
    static void onOffer(GstPromise* promise, gpointer data) {
        auto self = locked(data);
        if (!self) return;
        GstWebRTCSessionDescription* offer = nullptr;
        // Run as the promise's change function, so the result is already there and the wait does
        // not block.
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
            const GstStructure* reply = gst_promise_get_reply(promise);
            if (reply && gst_structure_has_field(reply, "offer"))
                gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        }
        // Covers an interrupted promise, an empty reply and a reply without an offer alike.
        if (!offer) {
            self->fail();
            return;
        }
        // Null when the gatherer was closed in the meantime; the offer is then just freed and no
        // failure is reported.
        GstElement* webrtc = self->webrtcbin();
        if (webrtc) {
            GstPromise* set = gst_promise_new_with_change_func(&GstIceGatherer::onLocalDescription,
                                                               new Weak(self), &GstIceGatherer::dropWeak);
            g_signal_emit_by_name(webrtc, "set-local-description", offer, set);
            gst_object_unref(webrtc);
        }
        // The signal does not take the description over, so it is freed here on both paths.
        gst_webrtc_session_description_free(offer);
    }

    static void onLocalDescription(GstPromise* promise, gpointer data) {
        auto self = locked(data);
        if (!self) return;
        // Refused when the promise got no reply, or when the reply has an `error` field. A promise
        // replied to with no structure counts as success.
        bool refused = gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED;
        if (const GstStructure* reply = refused ? nullptr : gst_promise_get_reply(promise))
            refused = gst_structure_has_field(reply, "error");
        if (refused) self->fail();
    }

    // A new reference to the webrtcbin while the gatherer is open.
    GstElement* webrtcbin() {
        std::lock_guard lock(mutex_);
        if (closed_ || !pipeline_) return nullptr;
        GstIterator* it = gst_bin_iterate_elements(GST_BIN(pipeline_));
        GValue item = G_VALUE_INIT;
        GstElement* found = nullptr;
        // The pipeline holds only the webrtcbin, so the first element is the one. The iterator's
        // value drops its own reference when unset; the extra one taken here goes to the caller,
        // who must release it.
        if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) found = GST_ELEMENT(gst_object_ref(g_value_get_object(&item)));
        g_value_unset(&item);
        gst_iterator_free(it);
        return found;
    }

    std::mutex mutex_;
    Events events_;
    GstElement* pipeline_ = nullptr;
    bool closed_ = false;
};

class GstIceGathererFactory final : public IceGathererFactory {
public:
    std::shared_ptr<IceGatherer> start(const RtcConfiguration& configuration, const std::string& channelLabel,
                                       IceGatherer::Events events) override {
        ensureGstInit();
        auto gatherer = std::make_shared<GstIceGatherer>(std::move(events));
        // On failure the local `shared_ptr` is the last owner, so its destructor closes what was
        // built.
        if (!gatherer->start(configuration, channelLabel)) return nullptr;
        return gatherer;
    }
};

}  // namespace

IceGathererFactory& gstIceGathererFactory() {
    static GstIceGathererFactory factory;
    return factory;
}

}  // namespace korvalinth::webrtc
