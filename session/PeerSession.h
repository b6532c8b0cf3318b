#pragma once

#include "platform/runtime/Asio.h"
#include "platform/runtime/LogText.h"
#include "platform/webrtc/DataChannelSink.h"
#include "platform/webrtc/PeerConnection.h"
#include "session/ScreenCapture.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalinth {

// One peer connection of one remote session: its description and candidate
// operations as awaitables, and its events, logged and handed to the
// callbacks that the session coordinator gives it.
class PeerSession final : public webrtc::PeerConnectionObserver, public std::enable_shared_from_this<PeerSession> {
public:
    class Failure : public std::runtime_error {
    public:
        enum class Case { peerConnectionInitFailed, createAnswerFailed };
        explicit Failure(Case c);
        Case kind() const noexcept { return case_; }

    private:
        Case case_;
    };

    struct Callbacks {
        std::function<awaitable<void>(webrtc::IceCandidate)> onLocalCandidate;
        std::function<awaitable<void>(webrtc::IceConnectionState)> onIceState;
        std::function<awaitable<void>(webrtc::SignalingState)> onSignalingState;
        // These two run synchronously on the WebRTC implementation's thread.
        std::function<void(const std::string& label, const std::string& bytes, bool isBinary)> onChannelData;
        std::function<void(const std::string& label, webrtc::DataChannelSink sink)> onChannelOpened;
    };

    // Makes the session the receiver of the connection's events. The tasks
    // that run the asynchronous callbacks each get a strand of `pool`.
    static std::shared_ptr<PeerSession> make(std::shared_ptr<webrtc::PeerConnection> peerConnection,
                                             std::unique_ptr<ScreenCapture> screenCapture, Callbacks callbacks,
                                             asio::any_io_executor pool);
    ~PeerSession() override;  // closes the peer connection

    awaitable<void> setRemoteDescription(webrtc::SessionDescription description);
    awaitable<webrtc::SessionDescription> createAnswer(webrtc::MediaConstraints constraints);
    awaitable<void> setLocalDescription(webrtc::SessionDescription description);
    awaitable<void> addIceCandidate(webrtc::IceCandidate candidate);
    // Stops the capture (when running), then closes the connection. Never fails.
    awaitable<void> close();

    ScreenCapture& screenCapture() { return *screenCapture_; }
    std::shared_ptr<webrtc::VideoSource> videoSource() const { return videoSource_; }
    void requestKeyFrame() { peerConnection_->requestKeyFrame(); }

private:
    PeerSession(std::shared_ptr<webrtc::PeerConnection> peerConnection, std::unique_ptr<ScreenCapture> screenCapture,
                Callbacks callbacks, asio::any_io_executor pool);

    void signalingStateChanged(webrtc::SignalingState state) override;
    void iceConnectionStateChanged(webrtc::IceConnectionState state) override;
    void iceGatheringStateChanged(webrtc::IceGatheringState state) override;
    void localCandidate(const webrtc::IceCandidate& candidate) override;
    void dataChannelOpened(std::shared_ptr<webrtc::DataChannel> channel) override;

    void checkOpen(webrtc::DataChannel& channel);
    template <class Value>
    void startTask(const std::function<awaitable<void>(Value)>& callback, Value value);

    std::shared_ptr<webrtc::PeerConnection> peerConnection_;
    std::shared_ptr<webrtc::VideoSource> videoSource_;
    Callbacks callbacks_;
    std::unique_ptr<ScreenCapture> screenCapture_;
    asio::any_io_executor pool_;

    std::mutex channelLock_;  // guards the two collections below
    std::vector<std::shared_ptr<webrtc::DataChannel>> dataChannels_;
    std::set<const webrtc::DataChannel*> reportedOpenChannels_;
    runtime::LogRateLimit channelLines_;  // the controller may open channels without end
};

}  // namespace korvalinth
