#pragma once

typedef struct _NiceAgent NiceAgent;

namespace korvalinth::webrtc {

// The kernel buffers asked for on the socket of every pair that `agent`
// selects. With the system's default of about 200 KiB, a socket drops datagrams
// whenever its reading thread falls a few milliseconds behind a peer sending
// tens of MB/s, and every drop halves the peer's SCTP congestion window. The
// kernel caps the size at net.core.rmem_max and net.core.wmem_max.
inline constexpr int kIceSocketBufferBytes = 4 * 1024 * 1024;

// From now on, enlarges the socket buffers of each pair `agent` selects.
void enlargeSelectedSocketBuffers(NiceAgent* agent);

}  // namespace korvalinth::webrtc
