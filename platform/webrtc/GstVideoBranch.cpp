/*
 * Pushes captured frames into an appsrc and produces the description, caps and header extension of
 * the branch that encodes them. A frame in BGRx or BGRA is first converted into a pooled I420
 * buffer, and others go on as they are. The description, caps and extension are all derived from
 * one VideoChoice, so that payload type, codec and extension id agree. One mutex guards the
 * attached element and a second guards the pool with its caps, so a conversion does not hold up
 * attach.
 */
#include "platform/webrtc/GstVideoBranch.h"

#include "platform/webrtc/GstPlayoutDelay.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <libyuv/convert.h>

namespace korvalinth::webrtc {

GstVideoSource::~GstVideoSource() {
    attach(nullptr);
    if (pool_) {
        // Deactivating frees the idle buffers. One still in use downstream holds its own reference
        // to the pool and is freed when it comes back.
        gst_buffer_pool_set_active(pool_, FALSE);
        gst_object_unref(pool_);
    }
    if (poolCaps_) gst_caps_unref(poolCaps_);
}

void GstVideoSource::attach(GstElement* appsrc) {
    std::lock_guard lock(mutex_);
    if (appsrc_) gst_object_unref(appsrc_);
    // The source keeps its own reference, so the element stays valid until the next attach or the
    // destructor. Null detaches, after which frames are dropped.
    appsrc_ = appsrc ? GST_ELEMENT(gst_object_ref(appsrc)) : nullptr;
}

void GstVideoSource::pushFrame(const VideoFrame& frame) {
    GstElement* appsrc;
    {
        std::lock_guard lock(mutex_);
        if (!appsrc_) return;
        // The extra reference lets the push run outside the lock: attach may swap the element
        // meanwhile without freeing it or waiting for the push.
        appsrc = GST_ELEMENT(gst_object_ref(appsrc_));
    }
    GstSample* converted = toI420(frame.sample());
    // Null means that no conversion was needed or that it failed. Either way the original goes
    // out, and videoconvert in the branch turns it into I420.
    GstSample* input = converted ? converted : frame.sample();
    GstBuffer* original = gst_sample_get_buffer(input);
    GstCaps* caps = gst_sample_get_caps(input);
    if (original && caps) {
        // A new buffer header over the same memory: the pixels are not
        // copied. Its time stamps are cleared so that appsrc stamps it with
        // this pipeline's running time.
        GstBuffer* buffer = gst_buffer_copy(original);
        GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
        // appsrc takes its own references from the sample and applies its caps, so a change of
        // frame size travels with the frame. The sample and buffer made here are still released
        // below.
        gst_app_src_push_sample(GST_APP_SRC(appsrc), sample);
        gst_sample_unref(sample);
        gst_buffer_unref(buffer);
    }
    if (converted) gst_sample_unref(converted);
    gst_object_unref(appsrc);
}

GstSample* GstVideoSource::toI420(GstSample* sample) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo in;
    if (!caps || !buffer || !gst_video_info_from_caps(&in, caps)) return nullptr;
    auto format = GST_VIDEO_INFO_FORMAT(&in);
    // Both formats have the byte order that ARGBToI420 reads. I420 has no alpha, so the fourth
    // byte is lost.
    if (format != GST_VIDEO_FORMAT_BGRx && format != GST_VIDEO_FORMAT_BGRA) return nullptr;

    // Held to the end of the function, since another caller could otherwise replace the pool
    // between the caps check and the acquire.
    std::lock_guard lock(conversionMutex_);
    GstVideoInfo out;
    gst_video_info_set_format(&out, GST_VIDEO_FORMAT_I420, GST_VIDEO_INFO_WIDTH(&in), GST_VIDEO_INFO_HEIGHT(&in));
    // The frame rate is carried into the output caps, so a change of rate alone also makes them
    // differ and rebuilds the pool.
    out.fps_n = in.fps_n;
    out.fps_d = in.fps_d;
    GstCaps* outCaps = gst_video_info_to_caps(&out);
    // The pool is built on the first frame and again when the caps change. Going from 1920x1080 to
    // 1280x720, for instance, shrinks a buffer from 3110400 to 1382400 bytes.
    if (!poolCaps_ || !gst_caps_is_equal(poolCaps_, outCaps)) {
        if (pool_) {
            gst_buffer_pool_set_active(pool_, FALSE);
            gst_object_unref(pool_);
        }
        if (poolCaps_) gst_caps_unref(poolCaps_);
        pool_ = gst_video_buffer_pool_new();
        poolCaps_ = gst_caps_ref(outCaps);
        GstStructure* config = gst_buffer_pool_get_config(pool_);
        // Two buffers are allocated up front, and a maximum of 0 means no limit, so acquiring does
        // not block while the encoder still holds earlier frames.
        gst_buffer_pool_config_set_params(config, outCaps, guint(GST_VIDEO_INFO_SIZE(&out)), 2, 0);
        // The pool takes ownership of the config, so it is not freed here. It must be set before
        // activation, because an active pool refuses a new one.
        gst_buffer_pool_set_config(pool_, config);
        gst_buffer_pool_set_active(pool_, TRUE);
    }
    GstBuffer* converted = nullptr;
    GstSample* result = nullptr;
    GstVideoFrame source, target;
    if (gst_buffer_pool_acquire_buffer(pool_, &converted, nullptr) == GST_FLOW_OK) {
        if (gst_video_frame_map(&source, &in, buffer, GST_MAP_READ)) {
            if (gst_video_frame_map(&target, &out, converted, GST_MAP_WRITE)) {
                // libyuv's "ARGB" is B, G, R, A in memory: GStreamer's BGRA and BGRx.
                libyuv::ARGBToI420(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&source, 0)),
                                   GST_VIDEO_FRAME_PLANE_STRIDE(&source, 0),
                                   static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&target, 0)),
                                   GST_VIDEO_FRAME_PLANE_STRIDE(&target, 0),
                                   static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&target, 1)),
                                   GST_VIDEO_FRAME_PLANE_STRIDE(&target, 1),
                                   static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&target, 2)),
                                   GST_VIDEO_FRAME_PLANE_STRIDE(&target, 2), GST_VIDEO_INFO_WIDTH(&in),
                                   GST_VIDEO_INFO_HEIGHT(&in));
                gst_video_frame_unmap(&target);
                // A pool buffer does not inherit the source's metadata, so the reference
                // timestamps have to be carried over explicitly.
                copyReferenceTimestamps(buffer, converted);
                result = gst_sample_new(converted, outCaps, nullptr, nullptr);
            }
            gst_video_frame_unmap(&source);
        }
        // The sample holds its own reference. The buffer returns to the pool once the last user
        // downstream lets go, or right here if mapping failed.
        gst_buffer_unref(converted);
    }
    gst_caps_unref(outCaps);
    return result;
}

// The element names are part of the contract: addHeaderExtensions finds the payloader by the name
// given here. Automatic extensions are off because that function adds the one wanted.
std::string videoBranchDescription(const sdp::VideoChoice& choice) {
    auto pt = std::to_string(choice.payloadType);
    // Frames arrive in I420 (the converter passes them through); any other
    // format is converted with threads. Then a one-buffer leaky queue: the
    // encoder gets the newest frame and 4K keeps its rate.
    std::string head =
        "appsrc name=videosrc is-live=true format=time do-timestamp=true max-buffers=1 leaky-type=downstream "
        "! videoconvert n-threads=4 chroma-mode=none dither=none ! video/x-raw,format=I420 "
        "! queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream ! ";
    // Lowest delay: no B-frames and no look-ahead (zerolatency), sliced
    // threads, and a rate-control buffer of about one frame at 30 fps. Key
    // frames stay key frames: the browser resumes after a loss only on one,
    // so periodic intra refresh would leave it waiting.
    std::string payloader = " name=payloader auto-header-extension=false mtu=1200 pt=" + pt;
    // x264enc counts its bitrate in kbit/s and the VPX encoders in bit/s, so 8000 and 8000000 are
    // the same 8 Mbit/s. A key frame distance of 600 is 20 seconds at 30 fps.
    switch (choice.codec) {
    case sdp::VideoCodec::h264:
        // With config-interval=-1 the parameter sets go out with every IDR frame, so a receiver
        // can start decoding at any of them.
        return head +
               "x264enc name=encoder tune=zerolatency speed-preset=ultrafast sliced-threads=true threads=4 pass=cbr "
               "bitrate=8000 vbv-buf-capacity=33 key-int-max=600 bframes=0 rc-lookahead=0 "
               "! video/x-h264,profile=constrained-baseline "
               "! rtph264pay config-interval=-1 aggregate-mode=zero-latency" + payloader;
    case sdp::VideoCodec::vp8:
        // The VPX buffer values are in milliseconds: 33 is about one frame at 30 fps and 66 about
        // two.
        return head +
               "vp8enc name=encoder deadline=1 cpu-used=16 threads=2 lag-in-frames=0 end-usage=cbr "
               "target-bitrate=8000000 keyframe-max-dist=600 error-resilient=partitions buffer-initial-size=33 "
               "buffer-optimal-size=33 buffer-size=66 "
               "! rtpvp8pay picture-id-mode=15-bit" + payloader;
    case sdp::VideoCodec::vp9:
        return head +
               "vp9enc name=encoder deadline=1 cpu-used=8 threads=2 row-mt=true lag-in-frames=0 end-usage=cbr "
               "target-bitrate=8000000 keyframe-max-dist=600 buffer-initial-size=33 buffer-optimal-size=33 "
               "buffer-size=66 "
               "! rtpvp9pay picture-id-mode=15-bit" + payloader;
    }
    return head;
}

void addHeaderExtensions(GstElement* branch, const sdp::VideoChoice& choice) {
    // Without an agreed id there is nothing to add, and rtpCaps likewise leaves the extension out.
    if (!choice.playoutDelayExtension) return;
    GstElement* payloader = gst_bin_get_by_name(GST_BIN(branch), "payloader");
    if (!payloader) return;
    GstElement* extension = newZeroPlayoutDelayExtension(unsigned(*choice.playoutDelayExtension));
    g_signal_emit_by_name(payloader, "add-extension", extension);
    // Both references are owned here, one from the factory and one from the lookup by name.
    gst_object_unref(extension);
    gst_object_unref(payloader);
}

std::string rtpCaps(const sdp::VideoChoice& choice) {
    auto pt = std::to_string(choice.payloadType);
    // The answer carries the extensions named here.
    std::string extensions;
    // An id of 5 gives a field named extmap-5. It has to be the id the payloader's extension
    // writes, or the receiver would not recognise those bytes.
    if (choice.playoutDelayExtension)
        extensions = ",extmap-" + std::to_string(*choice.playoutDelayExtension) + "=(string)" + sdp::kPlayoutDelayUri;
    switch (choice.codec) {
    case sdp::VideoCodec::h264:
        // The packetization mode is typed as a string because webrtcbin handles SDP format
        // parameters as string fields.
        return "application/x-rtp,media=video,encoding-name=H264,payload=" + pt +
               ",clock-rate=90000,packetization-mode=(string)1" + extensions;
    case sdp::VideoCodec::vp8:
        return "application/x-rtp,media=video,encoding-name=VP8,payload=" + pt + ",clock-rate=90000" + extensions;
    case sdp::VideoCodec::vp9:
        return "application/x-rtp,media=video,encoding-name=VP9,payload=" + pt + ",clock-rate=90000" + extensions;
    }
    // Reached only by a value outside the enum, and yields an empty string.
    return {};
}

void copyReferenceTimestamps(GstBuffer* from, GstBuffer* to) {
    gpointer state = nullptr;
    // The state must start as null. Each call moves it to the next match, and a null result ends
    // the loop, so a buffer without such metadata adds nothing. Stamps already on the target stay.
    while (GstMeta* meta = gst_buffer_iterate_meta_filtered(from, &state, GST_REFERENCE_TIMESTAMP_META_API_TYPE)) {
        auto* stamp = reinterpret_cast<GstReferenceTimestampMeta*>(meta);
        gst_buffer_add_reference_timestamp_meta(to, stamp->reference, stamp->timestamp, stamp->duration);
    }
}

// The results are string literals, so callers may keep the pointer and must not free it.
const char* codecName(sdp::VideoCodec codec) {
    switch (codec) {
    case sdp::VideoCodec::h264: return "H264";
    case sdp::VideoCodec::vp8: return "VP8";
    case sdp::VideoCodec::vp9: return "VP9";
    }
    return "";
}

}  // namespace korvalinth::webrtc
