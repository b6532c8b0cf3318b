/*
 * Watches SCTP elements as they appear at any depth of a pipeline and feeds what crosses their
 * pads into one shared SctpReceived. The element handler picks the encoder and decoder by factory
 * name and probes their packet pads at once, while text is probed later, on each source pad the
 * decoder adds. Each handler and probe owns its own shared_ptr copy, so the record outlives the
 * caller's. The probes only read, and they let every buffer pass.
 */
#include "platform/webrtc/GstSctpLengths.h"

#include <gst/gst.h>
#include <gst/sctp/sctpreceivemeta.h>

#include <cstdio>
#include <string>

namespace korvalinth::webrtc {
namespace {

using Received = std::shared_ptr<SctpReceived>;

// GLib callbacks carry one raw pointer, so a shared_ptr copy is boxed on the heap. Each box needs
// exactly one matching destroy call.
gpointer receivedData(const Received& received) { return new Received(received); }
void dropReceived(gpointer data) { delete static_cast<Received*>(data); }
void dropReceivedClosure(gpointer data, GClosure*) { dropReceived(data); }
const Received& heldReceived(gpointer data) { return *static_cast<Received*>(data); }

// WebRTC marks text with these payload protocol ids. Binary messages use others, and so does an
// empty text (56), so neither is recorded.
constexpr guint32 kStringPpid = 51, kStringPartialPpid = 54;

struct TextProbe {
    Received received;
    std::uint16_t stream;
};

// The text pieces leaving the SCTP stack on the pad of one stream, "src_<id>".
void onSctpSourcePad(GstElement*, GstPad* pad, gpointer data) {
    unsigned stream = 0;
    // Sink pads and pads with other names are skipped. A source pad "src_3" sets stream to 3.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || std::sscanf(GST_PAD_NAME(pad), "src_%u", &stream) != 1) return;
    // The probe owns its TextProbe, and GLib deletes it when the probe goes. SCTP stream ids have
    // 16 bits, so the narrowed id keeps its value.
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            GstSctpReceiveMeta* meta = buffer ? gst_sctp_buffer_get_receive_meta(buffer) : nullptr;
            if (!meta || (meta->ppid != kStringPpid && meta->ppid != kStringPartialPpid)) return GST_PAD_PROBE_OK;
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                auto* probe = static_cast<TextProbe*>(data);
                // The bytes are copied into a string because the mapped memory may not be used
                // after the unmap below.
                probe->received->texts.record(probe->stream,
                                              std::string(reinterpret_cast<const char*>(map.data), map.size));
                gst_buffer_unmap(buffer, &map);
            }
            return GST_PAD_PROBE_OK;
        },
        new TextProbe{heldReceived(data), std::uint16_t(stream)},
        [](gpointer probe) { delete static_cast<TextProbe*>(probe); });
}

// Hands every SCTP packet that passes `pad` to `observe`.
struct PacketProbe {
    Received received;
    void (*observe)(SctpReceived&, const std::uint8_t* data, std::size_t size);
};
void probePackets(GstElement* element, const char* padName, gpointer data, decltype(PacketProbe::observe) observe) {
    GstPad* pad = gst_element_get_static_pad(element, padName);
    if (!pad) return;
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            GstMapInfo map;
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                auto* probe = static_cast<PacketProbe*>(data);
                // The pointer is valid only during this call, so an observer has to copy whatever
                // it wants to keep.
                probe->observe(*probe->received, map.data, map.size);
                gst_buffer_unmap(buffer, &map);
            }
            return GST_PAD_PROBE_OK;
        },
        new PacketProbe{heldReceived(data), observe}, [](gpointer probe) { delete static_cast<PacketProbe*>(probe); });
    // Only the lookup's reference is dropped here. The pad stays with its element and keeps the
    // probe.
    gst_object_unref(pad);
}

// The SCTP packets leaving the association, read for the chunks the peer is
// to acknowledge; those entering it, read for message lengths and
// acknowledgements; and the text pieces leaving it.
void onSctpElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory) return;
    if (g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") == 0) {
        // The lambda captures nothing, so it converts to the plain function pointer that
        // PacketProbe stores. The record comes in as an argument instead.
        probePackets(element, "src", data, [](SctpReceived& received, const std::uint8_t* packet, std::size_t size) {
            received.acknowledgements.observeOutgoing(packet, size);
        });
    }
    if (g_strcmp0(GST_OBJECT_NAME(factory), "sctpdec") != 0) return;
    // The decoder creates source pads as streams appear, so they can't be probed yet. Its sink pad
    // already exists and is probed directly below.
    g_signal_connect_data(element, "pad-added", G_CALLBACK(&onSctpSourcePad), receivedData(heldReceived(data)),
                          dropReceivedClosure, GConnectFlags(0));
    probePackets(element, "sink", data, [](SctpReceived& received, const std::uint8_t* packet, std::size_t size) {
        received.lengths.observePacket(packet, size);
        received.acknowledgements.observeIncoming(packet, size);
    });
}

}  // namespace

void observeSctp(GstElement* pipeline, std::shared_ptr<SctpReceived> received) {
    // This signal also reports elements inside nested bins, which is how those within webrtcbin
    // are reached. It does not report elements that were added before the connection.
    g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(&onSctpElementAdded), receivedData(received),
                          dropReceivedClosure, GConnectFlags(0));
}

}  // namespace korvalinth::webrtc
