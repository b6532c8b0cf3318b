#pragma once

#include "platform/webrtc/ReceivedTexts.h"
#include "platform/webrtc/SctpMessageLengths.h"

#include <memory>

typedef struct _GstElement GstElement;

namespace korvalinth::webrtc {

// What the SCTP associations of one webrtcbin receive, read before webrtcbin
// hands it on: the lengths of the messages on the wire, and the text pieces as
// they left the SCTP stack.
struct SctpReceived {
    SctpMessageLengths lengths;
    ReceivedTexts texts;
};

// Feeds `received` from every SCTP association of the webrtcbin inside
// `pipeline`. Call before the pipeline starts.
void observeSctp(GstElement* pipeline, std::shared_ptr<SctpReceived> received);

}  // namespace korvalinth::webrtc
