#pragma once

#include "platform/webrtc/DataChannelSink.h"

#include <chrono>
#include <string>
#include <string_view>

namespace korvalinth::session {

// What the session coordinator asks of the control-protocol endpoint. Every
// member may be called from any thread.
class ControlEndpoint {
public:
    virtual ~ControlEndpoint() = default;
    // The "control" channel opened: host messages go through `sink` from now on.
    virtual void attachSender(webrtc::DataChannelSink sink) = 0;
    virtual void sendHello() = 0;
    // One message of "control" or "cursor".
    virtual void handleControlMessage(std::string_view bytes, bool fromCursor) = 0;
    // A new peer session with the session's remote-control permission.
    virtual void resetPeerState(bool inputEnabled) = 0;
    // Releases every key and button the controller holds down.
    virtual void releaseAll() = 0;
    // Releases what is held when the controller has sent nothing for a while.
    virtual void releaseIfUnattended(std::chrono::steady_clock::time_point now) = 0;
};

// What the session coordinator asks of the file-transfer endpoint. Every
// member returns at once and may be called from any thread.
class FileEndpoint {
public:
    virtual ~FileEndpoint() = default;
    // Detaches the sink and ends every transfer without telling the peer.
    virtual void reset() = 0;
    virtual void setTransferEnabled(bool enabled) = 0;
    // Stores the open "file" channel's send handle, then sends the hello.
    virtual void attachSink(webrtc::DataChannelSink sink) = 0;
    virtual void handleChannelMessage(std::string bytes, bool isBinary) = 0;
};

}  // namespace korvalinth::session
