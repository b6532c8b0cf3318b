#pragma once

#include "platform/webrtc/RtcTypes.h"

#include <optional>
#include <string>
#include <vector>

// Reading and mending SDP text where webrtcbin needs help.
namespace korvalinth::webrtc::sdp {

enum class VideoCodec { h264, vp8, vp9 };

// The RTP header extension that tells the receiver how long it may hold
// frames before showing them.
inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

struct VideoChoice {
    VideoCodec codec;
    int payloadType;
    std::optional<int> playoutDelayExtension;  // the offer's extension id, when it carries one
};

// The video codec to send for an offer: H.264 (packetization mode 1,
// constrained baseline) when offered, else VP8, else VP9; nullopt when the
// offer has no video m-line or none of these. With the id of the offer's
// playout-delay header extension.
std::optional<VideoChoice> chooseVideoCodec(const std::string& offer);

// The media stream ids of the m-lines, by m-line index ("" where none).
std::vector<std::string> mediaIds(const std::string& description);

// The ICE user fragment of the first m-line (or of the session).
std::optional<std::string> iceUfrag(const std::string& description);

// `description` with "a=max-message-size:<bytes>" on its application m-line
// (replacing any value there).
std::string withMaxMessageSize(const std::string& description, int bytes);

// A STUN or TURN URL ("stun:host:port", "turn:host:port?transport=tcp",
// "turns:...") in webrtcbin's form ("stun://host:port",
// "turn://user:pass@host:port?transport=tcp"), credentials percent-encoded;
// nullopt for any other scheme or a URL without a host.
std::optional<std::string> webrtcbinUrl(const std::string& url, const std::optional<std::string>& username,
                                        const std::optional<std::string>& credential);

// The URL without anything that could carry a credential, for log lines.
std::string redactedUrl(const std::string& url);

}  // namespace korvalinth::webrtc::sdp
