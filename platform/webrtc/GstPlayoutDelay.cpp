/*
 * Defines an RTP header extension as a GObject type whose payload is a constant three zero bytes,
 * and a factory that makes an instance with a given id. The functions installed in class init
 * answer the base class's questions about header form and size and then fill the bytes. Instances
 * hold nothing beyond their parent, so these functions ignore the object they are given.
 */
#include "platform/webrtc/GstPlayoutDelay.h"
#include "platform/webrtc/SdpTools.h"

#include <gst/rtp/gstrtphdrext.h>

#include <cstring>

// The extension's three bytes: the minimum and the maximum delay, 12 bits
// each, in units of 10 ms; both 0 here.
namespace {

constexpr gsize kPayloadSize = 3;

struct ZeroPlayoutDelay {
    GstRTPHeaderExtension parent;
};

struct ZeroPlayoutDelayClass {
    GstRTPHeaderExtensionClass parent_class;
};

G_DEFINE_TYPE(ZeroPlayoutDelay, zero_playout_delay, GST_TYPE_RTP_HEADER_EXTENSION)

GstRTPHeaderExtensionFlags supportedFlags(GstRTPHeaderExtension*) {
    // Three bytes fit both forms, since a one-byte header element can carry up to 16.
    return GstRTPHeaderExtensionFlags(GST_RTP_HEADER_EXTENSION_ONE_BYTE | GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize maxSize(GstRTPHeaderExtension*, const GstBuffer*) { return kPayloadSize; }

gssize writeDelay(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*, guint8* data,
                  gsize size) {
    // A negative result reports failure to the base class. With 2 bytes of room, for example,
    // nothing is written.
    if (size < kPayloadSize) return -1;
    std::memset(data, 0, kPayloadSize);
    return kPayloadSize;
}

gboolean readDelay(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) {
    return TRUE;  // this host only sends it
}

void zero_playout_delay_class_init(ZeroPlayoutDelayClass* klass) {
    auto* extension = GST_RTP_HEADER_EXTENSION_CLASS(klass);
    extension->get_supported_flags = supportedFlags;
    extension->get_max_size = maxSize;
    extension->write = writeDelay;
    extension->read = readDelay;
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Zero playout delay", GST_RTP_HDREXT_ELEMENT_CLASS,
                                          "Asks the receiver to show frames at once", "Korvalinth");
    // The URI is set once on the class, while the id belongs to each instance, because the number
    // is agreed per session.
    gst_rtp_header_extension_class_set_uri(extension, korvalinth::webrtc::sdp::kPlayoutDelayUri);
}

void zero_playout_delay_init(ZeroPlayoutDelay*) {}

}  // namespace

namespace korvalinth::webrtc {

GstElement* newZeroPlayoutDelayExtension(unsigned id) {
    auto* extension = GST_RTP_HEADER_EXTENSION(g_object_new(zero_playout_delay_get_type(), nullptr));
    // A new GstElement starts with a floating reference. Sinking it gives the caller a full
    // reference to release.
    gst_object_ref_sink(extension);
    gst_rtp_header_extension_set_id(extension, id);
    return GST_ELEMENT(extension);
}

}  // namespace korvalinth::webrtc
