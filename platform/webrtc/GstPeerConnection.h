#pragma once

#include "platform/runtime/Asio.h"
#include "platform/webrtc/PeerConnection.h"

namespace korvalinth::webrtc {

// Peer connections on GStreamer's webrtcbin (libnice ICE, DTLS-SRTP, SCTP
// data channels). Work that must not run on webrtcbin's own thread (latency
// recalculation, the liveness watch) runs on strands of `pool`.
class GstBackend final : public PeerConnectionBackend {
public:
    explicit GstBackend(asio::any_io_executor pool);
    std::shared_ptr<PeerConnection> create(const RtcConfiguration& configuration) override;

private:
    asio::any_io_executor pool_;
};

// The largest message this layer accepts and advertises on its answers.
inline constexpr int kMaxMessageSize = 262144;

}  // namespace korvalinth::webrtc
