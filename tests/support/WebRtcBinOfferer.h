#pragma once

// A controller-side peer made straight on webrtcbin, for tests and benchmarks
// of the host's answering peer connection over the test namespace: it offers
// one ordered data channel and nothing else, trickles its candidates to
// `Events::candidate` and hands every message of its channel to
// `Events::message` (on webrtcbin's own thread). Its blocking calls wait for
// webrtcbin's replies and throw std::runtime_error on failure.

#include "platform/runtime/Asio.h"
#include "platform/webrtc/DataChannelSink.h"
#include "platform/webrtc/PeerConnection.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace korvalinth::testing {

class WebRtcBinOfferer {
public:
    struct Events {
        std::function<void(webrtc::IceCandidate)> candidate;
        std::function<void(std::string bytes, bool isBinary)> message;
    };

    WebRtcBinOfferer(const std::string& label, Events events);
    ~WebRtcBinOfferer();
    WebRtcBinOfferer(const WebRtcBinOfferer&) = delete;
    WebRtcBinOfferer& operator=(const WebRtcBinOfferer&) = delete;

    std::string createOffer();
    void setAnswer(const std::string& sdp);
    void addCandidate(const webrtc::IceCandidate& candidate);
    bool waitOpen(std::chrono::milliseconds limit);
    // Sends on this peer's channel; valid while the peer lives.
    webrtc::DataChannelSink sink();
    // Closes this peer's channel; the host's end closes with it.
    void closeChannel();
    // From the next offer on, this peer offers and sends messages of up to
    // `bytes`, whatever the host's answer allows (as a controller with a
    // WebRTC stack of its own may).
    void ignoreHostMessageSize(int bytes);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Offer, answer and candidates between `offerer` and the answering `host`.
// The host's observer must hand its local candidates to `offerer`.
awaitable<void> negotiate(webrtc::PeerConnection& host, WebRtcBinOfferer& offerer);

// Events of an offerer whose candidates go to `host` (held weakly), on `strand`.
WebRtcBinOfferer::Events offererEvents(std::weak_ptr<webrtc::PeerConnection> host, asio::any_io_executor strand,
                                       std::function<void(std::string bytes, bool isBinary)> message);

}  // namespace korvalinth::testing
