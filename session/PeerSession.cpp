#include "session/PeerSession.h"

#include "core/logging/AppLogger.h"
#include "platform/runtime/LogText.h"
#include "platform/runtime/TaskFailures.h"

namespace korvalinth {
namespace {

constexpr auto rtc = AppLogger::Category::rtc;

// The last case leaves the switch, so the function ends in a return whatever value comes in.
const char* describe(PeerSession::Failure::Case c) {
    switch (c) {
    case PeerSession::Failure::Case::peerConnectionInitFailed: return "peerConnectionInitFailed";
    case PeerSession::Failure::Case::createAnswerFailed: break;
    }
    return "createAnswerFailed";
}

// Data on a channel with another label is dropped in the message handler; its opening is still
// reported.
bool isSessionChannel(const std::string& label) {
    return label == "control" || label == "cursor" || label == "file";
}

}  // namespace

PeerSession::Failure::Failure(Case c) : std::runtime_error(describe(c)), case_(c) {}

std::shared_ptr<PeerSession> PeerSession::make(std::shared_ptr<webrtc::PeerConnection> peerConnection,
                                               std::unique_ptr<ScreenCapture> screenCapture, Callbacks callbacks,
                                               asio::any_io_executor pool) {
    // The constructor is private, so make_shared cannot be used. The observer is set only now
    // because it needs the finished shared pointer.
    std::shared_ptr<PeerSession> session(
        new PeerSession(std::move(peerConnection), std::move(screenCapture), std::move(callbacks), std::move(pool)));
    session->peerConnection_->setObserver(session);
    return session;
}

// `peerConnection` must not be null. videoSource_ is read through the member, since the parameter
// has been moved from by then; peerConnection_ is declared first and so is ready.
PeerSession::PeerSession(std::shared_ptr<webrtc::PeerConnection> peerConnection,
                         std::unique_ptr<ScreenCapture> screenCapture, Callbacks callbacks, asio::any_io_executor pool)
    : peerConnection_(std::move(peerConnection)),
      videoSource_(peerConnection_->videoSource()),
      callbacks_(std::move(callbacks)),
      screenCapture_(std::move(screenCapture)),
      pool_(std::move(pool)) {}

PeerSession::~PeerSession() { peerConnection_->close(); }

awaitable<void> PeerSession::setRemoteDescription(webrtc::SessionDescription description) {
    co_await peerConnection_->setRemoteDescription(std::move(description));
}

awaitable<webrtc::SessionDescription> PeerSession::createAnswer(webrtc::MediaConstraints constraints) {
    auto answer = co_await peerConnection_->createAnswer(std::move(constraints));
    // An empty result becomes an exception, so the caller never has to test the answer.
    if (!answer) throw Failure(Failure::Case::createAnswerFailed);
    co_return std::move(*answer);
}

awaitable<void> PeerSession::setLocalDescription(webrtc::SessionDescription description) {
    co_await peerConnection_->setLocalDescription(std::move(description));
}

awaitable<void> PeerSession::addIceCandidate(webrtc::IceCandidate candidate) {
    // A candidate may come without a line index. It is then taken as 0, the first media section; a
    // given 1 stays 1.
    if (!candidate.sdpMLineIndex) candidate.sdpMLineIndex = 0;
    co_await peerConnection_->addIceCandidate(std::move(candidate));
}

awaitable<void> PeerSession::close() {
    // The capture is built on this connection's video source, so it stops before the connection
    // closes.
    if (screenCapture_->isRunning()) co_await screenCapture_->stop();
    peerConnection_->close();
}

template <class Value>
void PeerSession::startTask(const std::function<awaitable<void>(Value)>& callback, Value value) {
    if (!callback) return;
    asio::co_spawn(asio::make_strand(pool_), [callback, value]() { return callback(value); }, runtime::loggedDetached("PeerSession callback"));
}

void PeerSession::signalingStateChanged(webrtc::SignalingState state) {
    AppLogger::shared().debug("signalingState=" + std::to_string(webrtc::number(state)), rtc);
    startTask(callbacks_.onSignalingState, state);
}

void PeerSession::iceConnectionStateChanged(webrtc::IceConnectionState state) {
    AppLogger::shared().info("iceConnectionState=" + std::to_string(webrtc::number(state)), rtc);
    startTask(callbacks_.onIceState, state);
}

void PeerSession::iceGatheringStateChanged(webrtc::IceGatheringState state) {
    AppLogger::shared().debug("iceGatheringState=" + std::to_string(webrtc::number(state)), rtc);
}

void PeerSession::localCandidate(const webrtc::IceCandidate& candidate) {
    startTask(callbacks_.onLocalCandidate, candidate);
}

void PeerSession::dataChannelOpened(std::shared_ptr<webrtc::DataChannel> channel) {
    auto label = channel->label();
    if (auto line = channelLines_.admit("channel opened", "dataChannel opened label=" + runtime::logText(label)))
        AppLogger::shared().info(*line, rtc);
    {
        // Kept before the handlers are set, because checkOpen looks the channel up here and a
        // handler may run as soon as it is set.
        std::lock_guard lock(channelLock_);
        dataChannels_.push_back(channel);
    }
    // The session owns the channel and the channel holds its handlers; a strong pointer in them
    // would close the circle and keep both alive for good.
    std::weak_ptr<PeerSession> weak = weak_from_this();
    channel->setEvents(webrtc::DataChannel::Events{
        .stateChanged =
            [weak](webrtc::DataChannel& changed) {
                auto self = weak.lock();
                if (!self) return;
                auto line = "dataChannel label=" + runtime::logText(changed.label()) +
                            " state=" + std::to_string(webrtc::number(changed.state()));
                if (auto admitted = self->channelLines_.admit("channel state", std::move(line)))
                    AppLogger::shared().debug(*admitted, rtc);
                self->checkOpen(changed);
            },
        .message =
            [weak, label](webrtc::DataChannel&, const std::string& bytes, bool isBinary) {
                auto self = weak.lock();
                if (!self || !isSessionChannel(label) || !self->callbacks_.onChannelData) return;
                self->callbacks_.onChannelData(label, bytes, isBinary);
            },
    });
    // The channel may have opened before the handlers were set, and then no state change would
    // tell of it.
    checkOpen(*channel);
}

void PeerSession::checkOpen(webrtc::DataChannel& channel) {
    if (channel.state() != webrtc::DataChannelState::open) return;
    std::weak_ptr<webrtc::DataChannel> weakChannel;
    {
        std::lock_guard lock(channelLock_);
        // The insert decides under the lock which of two callers reports the channel; the other
        // returns. Addresses can serve as keys because dataChannels_ keeps the channels alive, so
        // none is used again for a new one.
        if (!reportedOpenChannels_.insert(&channel).second) return;
        for (const auto& kept : dataChannels_)
            if (kept.get() == &channel) weakChannel = kept;
    }
    // A count of the channel's, 0 once it is gone.
    auto counter = [weakChannel](std::uint64_t (webrtc::DataChannel::*count)() const) {
        return [weakChannel, count]() -> std::uint64_t {
            auto channel = weakChannel.lock();
            return channel ? ((*channel).*count)() : 0;
        };
    };
    // The sink holds the channel weakly, so keeping the sink does not keep the channel alive. Once
    // the channel is gone, send returns false.
    webrtc::DataChannelSink sink{
        .send =
            [weakChannel](const std::string& bytes, bool isBinary) {
                auto channel = weakChannel.lock();
                return channel && channel->send(bytes, isBinary);
            },
        .bufferedAmount = counter(&webrtc::DataChannel::bufferedAmount),
        .unacknowledgedBytes = counter(&webrtc::DataChannel::unacknowledgedBytes),
    };
    // Called after the lock is released, so a callback that causes another channel event cannot
    // deadlock.
    if (callbacks_.onChannelOpened) callbacks_.onChannelOpened(channel.label(), std::move(sink));
}

}  // namespace korvalinth
