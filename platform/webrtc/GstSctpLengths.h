#pragma once

#include "platform/webrtc/ReceivedTexts.h"
#include "platform/webrtc/SctpAcknowledgements.h"
#include "platform/webrtc/SctpMessageLengths.h"

#include <memory>

typedef struct _GstElement GstElement;

namespace korvalinth::webrtc {

// What the SCTP associations of one webrtcbin receive, read before webrtcbin
// hands it on: the lengths of the messages on the wire, the text pieces as
// they left the SCTP stack, and the peer's acknowledgements of what was sent.
struct SctpReceived {
    SctpMessageLengths lengths;
    ReceivedTexts texts;
    SctpAcknowledgements acknowledgements;
};

// Feeds `received` from every SCTP association of the webrtcbin inside
// `pipeline`, from the packets in both directions. Call before the pipeline
// starts.
void observeSctp(GstElement* pipeline, std::shared_ptr<SctpReceived> received);

}  // namespace korvalinth::webrtc
