#pragma once

#include "platform/webrtc/PeerConnection.h"

#include <memory>
#include <vector>

namespace korvalinth {

// The one maker of peer connections for the process, and the configuration
// built from the ICE servers the controller sent.
class PeerConnectionFactory {
public:
    // Created on first use (over webrtcbin) and never released.
    static PeerConnectionFactory& shared();

    explicit PeerConnectionFactory(std::shared_ptr<webrtc::PeerConnectionBackend> backend);

    static webrtc::RtcConfiguration makeConfiguration(const std::vector<webrtc::IceServer>& iceServers);

    // nullptr when no connection can be built.
    std::shared_ptr<webrtc::PeerConnection> makePeerConnection(const webrtc::RtcConfiguration& configuration);

private:
    std::shared_ptr<webrtc::PeerConnectionBackend> backend_;
};

}  // namespace korvalinth
