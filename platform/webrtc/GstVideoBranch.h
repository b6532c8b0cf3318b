#pragma once

#include "platform/webrtc/PeerConnection.h"
#include "platform/webrtc/SdpTools.h"

#include <mutex>
#include <string>

typedef struct _GstElement GstElement;
typedef struct _GstBufferPool GstBufferPool;
typedef struct _GstCaps GstCaps;
typedef struct _GstBuffer GstBuffer;

// The video branch of a webrtcbin connection: an appsrc fed with display
// frames already in the encoder's format, a one-buffer leaky queue, the
// encoder and the RTP payloader.
namespace korvalinth::webrtc {

// The branch as a gst-launch description: "appsrc name=videosrc ! ... !
// <payloader>", with the encoder named "encoder" and the payloader "payloader".
std::string videoBranchDescription(const sdp::VideoChoice& choice);

// Adds the header extensions that the offer asked for to a built branch.
void addHeaderExtensions(GstElement* branch, const sdp::VideoChoice& choice);

// The RTP caps the branch produces (also the transceiver's codec preference).
std::string rtpCaps(const sdp::VideoChoice& choice);

const char* codecName(sdp::VideoCodec codec);

// Copies the reference time stamps of a frame to its converted or scaled
// copy, so that what measures a frame's way can follow it.
void copyReferenceTimestamps(GstBuffer* from, GstBuffer* to);

// The appsrc at the head of a video branch, once the branch exists. Frames
// pushed before are dropped. BGRx and BGRA frames are converted to I420 on
// the pushing thread (SIMD, a millisecond or two at 1080p); frames of any
// other format go to the branch's own converter.
class GstVideoSource final : public VideoSource {
public:
    ~GstVideoSource() override;
    void attach(GstElement* appsrc);  // nullptr detaches
    void pushFrame(const VideoFrame& frame) override;

private:
    GstSample* toI420(GstSample* sample);  // a new sample; nullptr when it stays as it is

    std::mutex mutex_;
    GstElement* appsrc_ = nullptr;
    std::mutex conversionMutex_;
    GstBufferPool* pool_ = nullptr;  // I420 buffers of poolCaps_
    GstCaps* poolCaps_ = nullptr;
};

}  // namespace korvalinth::webrtc
