/*
 * Runs one coroutine over the controller's output, where a line is a JSON object whose "type"
 * picks the branch. The caller's session pointer is also the state: while it is null an offer
 * builds the connection, capture and session, and afterwards an offer only renegotiates. Local
 * candidates leave through a callback outside the loop, so both may write to the browser, and
 * writeLine's lock keeps their lines whole. Invalid JSON or a missing required key throws and ends
 * the coroutine.
 */
#pragma once

// The host side of tests/e2e/webrtc-controller.mjs: answers the browser's
// offers (the first with a new PeerSession on the X11 display, later ones as
// ICE restarts), trickles candidates both ways and hands every other message
// of the controller to `onReport`. Returns when the controller's output ends.
// The display goes out at `video`'s size and rate.

#include "platform/capture/X11DisplayCapture.h"
#include "session/PeerConnectionFactory.h"
#include "session/PeerSession.h"
#include "support/ChildProcess.h"

#include <boost/json.hpp>

#include <functional>
#include <stdexcept>

namespace korvalinth::testing {

namespace browser_host_detail {
namespace json = boost::json;

// Only "candidate" is required. A browser may send null for the other two, and the type checks
// then leave them unset instead of throwing.
inline webrtc::IceCandidate candidateFrom(const json::object& message) {
    webrtc::IceCandidate candidate{json::value_to<std::string>(message.at("candidate")), std::nullopt, std::nullopt};
    if (auto* mid = message.if_contains("sdpMid"); mid && mid->is_string()) candidate.sdpMid = json::value_to<std::string>(*mid);
    if (auto* index = message.if_contains("sdpMLineIndex"); index && index->is_int64())
        candidate.sdpMLineIndex = std::int32_t(index->as_int64());
    return candidate;
}

inline std::string candidateLine(const webrtc::IceCandidate& candidate) {
    json::object message{{"type", "candidate"}, {"candidate", candidate.candidate}};
    if (candidate.sdpMid) message["sdpMid"] = *candidate.sdpMid;
    // The index is written even when unset, as 0, while sdpMid is left out: a candidate with
    // neither gives "sdpMLineIndex":0 and no "sdpMid" key.
    message["sdpMLineIndex"] = candidate.sdpMLineIndex.value_or(0);
    return json::serialize(message);
}

inline std::string answerLine(const webrtc::SessionDescription& answer) {
    return json::serialize(json::object{{"type", "answer"}, {"sdp", answer.sdp}});
}
}  // namespace browser_host_detail

struct VideoSize {
    int width = 2560;
    int height = 1440;
    int fps = 30;
};

// g++ 12 reports a false -Wmismatched-new-delete on this coroutine's frame
// (Asio's frame allocator is matched; the warning comes from inlining).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
inline awaitable<void> serveBrowser(ChildProcess& browser, asio::any_io_executor pool, PeerSession::Callbacks callbacks,
                                    std::shared_ptr<PeerSession>& session,
                                    std::function<void(const std::string& type, const boost::json::object&)> onReport,
                                    VideoSize video = {}) {
    namespace json = boost::json;
    using namespace browser_host_detail;
    // Replaces any onLocalCandidate handler the caller supplied, and has to be set before the
    // session is made from these callbacks. It holds the browser by reference, so the ChildProcess
    // must outlive the session's use of it.
    callbacks.onLocalCandidate = [&browser](webrtc::IceCandidate candidate) -> awaitable<void> {
        browser.writeLine(candidateLine(candidate));
        co_return;
    };
    while (auto line = co_await browser.lines().next()) {
        auto message = json::parse(*line).as_object();
        auto type = json::value_to<std::string>(message.at("type"));
        if (type == "offer") {
            webrtc::SessionDescription offer{webrtc::SessionDescription::Type::offer,
                                             json::value_to<std::string>(message.at("sdp"))};
            if (!session) {
                auto connection =
                    PeerConnectionFactory::shared().makePeerConnection(PeerConnectionFactory::makeConfiguration({}));
                if (!connection) throw std::runtime_error("no peer connection");
                auto capture = std::make_unique<ScreenCapture>(connection->videoSource(),
                                                               std::make_shared<capture::X11DisplayCapturer>());
                session = PeerSession::make(connection, std::move(capture), callbacks, pool);
                // The offer has to be applied before createAnswer, which answers the remote
                // description. Capture starts in between, so it is running before the answer goes
                // out.
                co_await session->setRemoteDescription(offer);
                co_await session->screenCapture().start(video.width, video.height, video.fps);
                auto answer = co_await session->createAnswer(webrtc::MediaConstraints());
                // Setting the local description starts candidate gathering, so writing the answer
                // first puts it ahead of those candidates on the browser's input.
                browser.writeLine(answerLine(answer));
                co_await session->setLocalDescription(answer);
            } else {
                // A later offer keeps the session and the running capture; only the descriptions
                // are exchanged again.
                co_await session->setRemoteDescription(offer);
                auto answer = co_await session->createAnswer(webrtc::MediaConstraints());
                co_await session->setLocalDescription(answer);
                browser.writeLine(answerLine(answer));
            }
        } else if (type == "candidate") {
            // A candidate that comes before the first offer is ignored, as there is no session to
            // take it.
            if (session) co_await session->addIceCandidate(candidateFrom(message));
        } else {
            // Called directly from the loop, so the next line is not handled until it returns, and
            // an exception from it ends serveBrowser.
            onReport(type, message);
        }
    }
}
#pragma GCC diagnostic pop

}  // namespace korvalinth::testing
