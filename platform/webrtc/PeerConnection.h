#pragma once

#include "platform/runtime/Asio.h"
#include "platform/webrtc/RtcTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef struct _GstSample GstSample;

namespace korvalinth::webrtc {

// One captured frame: a reference to the capture's own buffer, never a copy
// of its pixels.
class VideoFrame {
public:
    explicit VideoFrame(GstSample* sample);  // takes a new reference
    ~VideoFrame();
    VideoFrame(const VideoFrame& other);
    VideoFrame& operator=(const VideoFrame&) = delete;

    GstSample* sample() const noexcept { return sample_; }

private:
    GstSample* sample_;
};

// Where display frames go: the head of a connection's video branch. Frames
// pushed before the branch exists are dropped. Callable from any thread.
class VideoSource {
public:
    virtual ~VideoSource() = default;
    virtual void pushFrame(const VideoFrame& frame) = 0;
};

// One data channel opened by the remote side. Its events run on the WebRTC
// implementation's own thread; every member is callable from any thread.
class DataChannel {
public:
    struct Events {
        std::function<void(DataChannel&)> stateChanged;
        std::function<void(DataChannel&, const std::string& bytes, bool isBinary)> message;
    };

    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
    virtual DataChannelState state() const = 0;
    // Sends one message. False, with a warning logged, when the channel is not
    // open, has reported an error, or its implementation refused the message.
    virtual bool send(const std::string& bytes, bool isBinary) = 0;
    virtual std::uint64_t bufferedAmount() const = 0;
    // Bytes of the messages sent that the peer has not acknowledged yet
    // (queued, in the transport, or on the wire).
    virtual std::uint64_t unacknowledgedBytes() const = 0;
    virtual void setEvents(Events events) = 0;
};

// The receiver of a connection's events; they run on the WebRTC
// implementation's own thread and must not wait there.
class PeerConnectionObserver {
public:
    virtual ~PeerConnectionObserver() = default;
    virtual void signalingStateChanged(SignalingState state) = 0;
    virtual void iceConnectionStateChanged(IceConnectionState state) = 0;
    virtual void iceGatheringStateChanged(IceGatheringState state) = 0;
    virtual void localCandidate(const IceCandidate& candidate) = 0;
    virtual void dataChannelOpened(std::shared_ptr<DataChannel> channel) = 0;
};

// One peer connection that answers a remote offer and sends the display as
// video. Every operation may be called from any executor and resumes there.
class PeerConnection {
public:
    virtual ~PeerConnection() = default;

    virtual void setObserver(std::weak_ptr<PeerConnectionObserver> observer) = 0;
    virtual awaitable<void> setRemoteDescription(SessionDescription description) = 0;
    // nullopt: the implementation answered with neither a description nor an error.
    virtual awaitable<std::optional<SessionDescription>> createAnswer(MediaConstraints constraints) = 0;
    virtual awaitable<void> setLocalDescription(SessionDescription description) = 0;
    virtual awaitable<void> addIceCandidate(IceCandidate candidate) = 0;
    virtual std::shared_ptr<VideoSource> videoSource() = 0;
    // Asks the video encoder for a key frame.
    virtual void requestKeyFrame() = 0;
    // Ends the connection; its data channels end with it. Idempotent.
    virtual void close() = 0;
};

// Makes peer connections; nullptr when none can be built.
class PeerConnectionBackend {
public:
    virtual ~PeerConnectionBackend() = default;
    virtual std::shared_ptr<PeerConnection> create(const RtcConfiguration& configuration) = 0;
};

// Where the layer's own log lines go (the application installs its logger).
enum class LogLevel { debug, info, warning, error };
using LogSink = std::function<void(LogLevel, const std::string&)>;
void setLogSink(LogSink sink);
void log(LogLevel level, const std::string& message);

}  // namespace korvalinth::webrtc
