#include "platform/webrtc/GstIceServers.h"

#include "platform/runtime/LogText.h"
#include "platform/webrtc/PeerConnection.h"
#include "platform/webrtc/SdpTools.h"

#include <agent.h>
#include <gst/gst.h>

namespace korvalinth::webrtc {

std::vector<UnusedIceUrl> applyIceServers(GstElement* webrtcbin, const std::vector<IceServer>& servers) {
    std::vector<UnusedIceUrl> unused;
    bool haveStun = false;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            auto converted = sdp::webrtcbinUrl(url, server.username, server.credential);
            if (!converted) {
                unused.push_back({LogLevel::warning, "ice server skipped url=" + runtime::logText(sdp::redactedUrl(url))});
                continue;
            }
            if (converted->rfind("stun", 0) == 0) {
                if (haveStun) {
                    unused.push_back({LogLevel::info, "ice server skipped (one STUN server only) url=" +
                                                          runtime::logText(sdp::redactedUrl(*converted))});
                    continue;
                }
                g_object_set(webrtcbin, "stun-server", converted->c_str(), nullptr);
                haveStun = true;
            } else {
                gboolean added = FALSE;
                g_signal_emit_by_name(webrtcbin, "add-turn-server", converted->c_str(), &added);
                if (!added)
                    unused.push_back({LogLevel::warning, "ice server refused url=" +
                                                             runtime::logText(sdp::redactedUrl(*converted))});
            }
        }
    }
    return unused;
}

void disableUpnp(GstElement* webrtcbin) {
    GObject* transport = nullptr;
    g_object_get(webrtcbin, "ice-agent", &transport, nullptr);
    if (!transport) return;
    // Asked first because an ICE transport that is not built on libnice need not have this
    // property.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(transport), "agent")) {
        NiceAgent* agent = nullptr;
        g_object_get(transport, "agent", &agent, nullptr);
        if (agent) g_object_set(agent, "upnp", FALSE, nullptr);
        if (agent) g_object_unref(agent);
    }
    g_object_unref(transport);
}

}  // namespace korvalinth::webrtc
