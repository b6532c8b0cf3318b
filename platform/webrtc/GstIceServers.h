#pragma once

#include "platform/webrtc/PeerConnection.h"
#include "platform/webrtc/RtcTypes.h"

#include <string>
#include <vector>

typedef struct _GstElement GstElement;

namespace korvalinth::webrtc {

// Hands the servers to a webrtcbin in its own URL forms: the first STUN URL
// (webrtcbin takes one), every TURN URL. Returns a line for each URL it could
// not use, credentials redacted, for the caller to log or not (a
// diagnostics probe logs nothing).
struct UnusedIceUrl {
    LogLevel level;
    std::string line;
};
std::vector<UnusedIceUrl> applyIceServers(GstElement* webrtcbin, const std::vector<IceServer>& servers);

// Stops webrtcbin's ICE agent from looking for a UPnP gateway (it would
// multicast SSDP while gathering).
void disableUpnp(GstElement* webrtcbin);

}  // namespace korvalinth::webrtc
