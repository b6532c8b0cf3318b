#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalinth::webrtc {

// State numbers follow the standard WebRTC order, so they can be logged and
// compared as numbers.
enum class IceConnectionState { newState = 0, checking = 1, connected = 2, completed = 3, failed = 4,
                                disconnected = 5, closed = 6 };
enum class SignalingState { stable = 0, haveLocalOffer = 1, haveLocalPranswer = 2, haveRemoteOffer = 3,
                            haveRemotePranswer = 4, closed = 5 };
enum class IceGatheringState { newState = 0, gathering = 1, complete = 2 };
enum class DataChannelState { connecting = 0, open = 1, closing = 2, closed = 3 };

template <class State>
constexpr int number(State state) noexcept {
    return static_cast<int>(state);
}

// One STUN or TURN server as the controller gives it.
struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;
};

struct RtcConfiguration {
    std::vector<IceServer> iceServers;
    // Fixed choices of every connection this layer builds: unified plan,
    // max-bundle, RTCP multiplexing required, continual gathering.
};

struct IceCandidate {
    std::string candidate;  // the candidate's SDP line
    std::optional<std::string> sdpMid;
    std::optional<std::int32_t> sdpMLineIndex;
};

struct SessionDescription {
    enum class Type { offer, answer };
    Type type = Type::offer;
    std::string sdp;
};

// Constraints of an answer, in the classic key/value form. The answers of
// this layer always send video only, which is what every caller asks for.
struct MediaConstraints {
    std::map<std::string, std::string> mandatory;
    std::map<std::string, std::string> optional;
};

// An error reported by the WebRTC implementation, with its own text.
class WebRtcError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace korvalinth::webrtc
