#pragma once

typedef struct _GstElement GstElement;

namespace korvalinth::webrtc {

// A header extension for a payloader that asks for a playout delay of 0 (at
// least 0 and at most 0 ms): show each frame as soon as it is decoded. A new
// reference, with `id` as its extension id.
GstElement* newZeroPlayoutDelayExtension(unsigned id);

}  // namespace korvalinth::webrtc
