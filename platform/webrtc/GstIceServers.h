#pragma once

#include "platform/webrtc/RtcTypes.h"

#include <vector>

typedef struct _GstElement GstElement;

namespace korvalinth::webrtc {

// Hands the servers to a webrtcbin in its own URL forms: the first STUN URL
// (webrtcbin takes one), every TURN URL. URLs it cannot take are logged with
// their credentials redacted and skipped.
void applyIceServers(GstElement* webrtcbin, const std::vector<IceServer>& servers);

// Stops webrtcbin's ICE agent from looking for a UPnP gateway (it would
// multicast SSDP while gathering).
void disableUpnp(GstElement* webrtcbin);

}  // namespace korvalinth::webrtc
