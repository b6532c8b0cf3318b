#pragma once

#include "platform/webrtc/RtcTypes.h"

#include <functional>
#include <memory>
#include <string>

namespace korvalinth::webrtc {

// A throw-away local connection that makes an offer only to gather its ICE
// candidates; it never gets a remote description. Its events run on the
// WebRTC implementation's own threads; none arrives after close.
class IceGatherer {
public:
    struct Events {
        std::function<void(const std::string& candidateLine)> candidate;
        std::function<void()> complete;  // gathering finished
        std::function<void()> failed;    // no offer, or the local description was refused
    };

    virtual ~IceGatherer() = default;
    // Ends the connection on a thread of this layer's own. Idempotent,
    // callable from any thread, including the events' own.
    virtual void close() = 0;
};

class IceGathererFactory {
public:
    virtual ~IceGathererFactory() = default;
    // Builds the connection, with one data channel labelled `channelLabel`, and
    // asks for the offer. nullptr when no connection can be made.
    virtual std::shared_ptr<IceGatherer> start(const RtcConfiguration& configuration, const std::string& channelLabel,
                                               IceGatherer::Events events) = 0;
};

// Gatherers on webrtcbin, with UPnP off.
IceGathererFactory& gstIceGathererFactory();

}  // namespace korvalinth::webrtc
