#include "platform/webrtc/GstVideoBranch.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

namespace korvalinth::webrtc {

GstVideoSource::~GstVideoSource() { attach(nullptr); }

void GstVideoSource::attach(GstElement* appsrc) {
    std::lock_guard lock(mutex_);
    if (appsrc_) gst_object_unref(appsrc_);
    appsrc_ = appsrc ? GST_ELEMENT(gst_object_ref(appsrc)) : nullptr;
}

void GstVideoSource::pushFrame(const VideoFrame& frame) {
    GstElement* appsrc;
    {
        std::lock_guard lock(mutex_);
        if (!appsrc_) return;
        appsrc = GST_ELEMENT(gst_object_ref(appsrc_));
    }
    GstBuffer* original = gst_sample_get_buffer(frame.sample());
    GstCaps* caps = gst_sample_get_caps(frame.sample());
    if (original && caps) {
        // A new buffer header over the same memory: the pixels are not
        // copied. Its time stamps are cleared so that appsrc stamps it with
        // this pipeline's running time.
        GstBuffer* buffer = gst_buffer_copy(original);
        GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
        gst_app_src_push_sample(GST_APP_SRC(appsrc), sample);
        gst_sample_unref(sample);
        gst_buffer_unref(buffer);
    }
    gst_object_unref(appsrc);
}

std::string videoBranchDescription(const sdp::VideoChoice& choice) {
    auto pt = std::to_string(choice.payloadType);
    // Threaded colour conversion on the source's thread (chroma taken without
    // resampling: a third cheaper), then a one-buffer leaky queue: the encoder
    // gets the newest frame and 4K keeps its rate.
    std::string head =
        "appsrc name=videosrc is-live=true format=time do-timestamp=true max-buffers=2 leaky-type=downstream "
        "! videoconvert n-threads=4 chroma-mode=none dither=none ! video/x-raw,format=I420 "
        "! queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream ! ";
    switch (choice.codec) {
    case sdp::VideoCodec::h264:
        return head +
               "x264enc name=encoder tune=zerolatency speed-preset=ultrafast sliced-threads=true threads=4 pass=cbr "
               "bitrate=8000 vbv-buf-capacity=200 key-int-max=600 "
               "! video/x-h264,profile=constrained-baseline "
               "! rtph264pay config-interval=-1 aggregate-mode=zero-latency mtu=1200 pt=" + pt;
    case sdp::VideoCodec::vp8:
        return head +
               "vp8enc name=encoder deadline=1 cpu-used=16 threads=2 lag-in-frames=0 end-usage=cbr "
               "target-bitrate=8000000 keyframe-max-dist=600 error-resilient=partitions buffer-initial-size=100 "
               "buffer-optimal-size=120 buffer-size=150 "
               "! rtpvp8pay picture-id-mode=15-bit mtu=1200 pt=" + pt;
    case sdp::VideoCodec::vp9:
        return head +
               "vp9enc name=encoder deadline=1 cpu-used=8 threads=2 row-mt=true lag-in-frames=0 end-usage=cbr "
               "target-bitrate=8000000 keyframe-max-dist=600 "
               "! rtpvp9pay picture-id-mode=15-bit mtu=1200 pt=" + pt;
    }
    return head;
}

std::string rtpCaps(const sdp::VideoChoice& choice) {
    auto pt = std::to_string(choice.payloadType);
    switch (choice.codec) {
    case sdp::VideoCodec::h264:
        return "application/x-rtp,media=video,encoding-name=H264,payload=" + pt +
               ",clock-rate=90000,packetization-mode=(string)1";
    case sdp::VideoCodec::vp8: return "application/x-rtp,media=video,encoding-name=VP8,payload=" + pt + ",clock-rate=90000";
    case sdp::VideoCodec::vp9: return "application/x-rtp,media=video,encoding-name=VP9,payload=" + pt + ",clock-rate=90000";
    }
    return {};
}

const char* codecName(sdp::VideoCodec codec) {
    switch (codec) {
    case sdp::VideoCodec::h264: return "H264";
    case sdp::VideoCodec::vp8: return "VP8";
    case sdp::VideoCodec::vp9: return "VP9";
    }
    return "";
}

}  // namespace korvalinth::webrtc
