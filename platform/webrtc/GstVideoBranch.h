#pragma once

#include "platform/webrtc/PeerConnection.h"
#include "platform/webrtc/SdpTools.h"

#include <mutex>
#include <string>

typedef struct _GstElement GstElement;

// The video branch of a webrtcbin connection: an appsrc fed with display
// frames, threaded colour conversion, a one-buffer leaky queue, the encoder
// and the RTP payloader.
namespace korvalinth::webrtc {

// The branch as a gst-launch description: "appsrc name=videosrc ! ... !
// <payloader>", with the encoder named "encoder".
std::string videoBranchDescription(const sdp::VideoChoice& choice);

// The RTP caps the branch produces (also the transceiver's codec preference).
std::string rtpCaps(const sdp::VideoChoice& choice);

const char* codecName(sdp::VideoCodec codec);

// The appsrc at the head of a video branch, once the branch exists. Frames
// pushed before are dropped.
class GstVideoSource final : public VideoSource {
public:
    ~GstVideoSource() override;
    void attach(GstElement* appsrc);  // nullptr detaches
    void pushFrame(const VideoFrame& frame) override;

private:
    std::mutex mutex_;
    GstElement* appsrc_ = nullptr;
};

}  // namespace korvalinth::webrtc
