#pragma once

#include "platform/webrtc/SctpMessageLengths.h"

#include <memory>

typedef struct _GstElement GstElement;

namespace korvalinth::webrtc {

// Feeds `lengths` with every SCTP packet that enters an association of the
// webrtcbin inside `pipeline`, so that its channels can join the pieces of
// large messages (see SctpMessageLengths). Call before the pipeline starts.
void observeSctpPackets(GstElement* pipeline, std::shared_ptr<SctpMessageLengths> lengths);

}  // namespace korvalinth::webrtc
