// The controller's SDP as the WebRTC layer reads and mends it, and the ICE
// server URLs (with their credentials) from the signalling server as it turns
// them into webrtcbin's form and into log lines.
#include "FuzzInput.h"

#include "platform/webrtc/SdpTools.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

using namespace korvalinth::webrtc;

namespace {

void checkIceUrl(const std::vector<std::string_view>& lines) {
    if (lines.size() < 3) return;
    std::string url(lines[0]), username(lines[1]), credential(lines[2]);
    auto converted = sdp::webrtcbinUrl(url, username, credential);
    if (!converted) return;
    // A credential that percent-encoding leaves alone must not reach a log line.
    bool plain = credential.size() >= 4 && std::all_of(credential.begin(), credential.end(), [](unsigned char c) {
                     return std::isalnum(c);
                 });
    if (plain && url.find(credential) == std::string::npos && sdp::redactedUrl(*converted).find(credential) != std::string::npos)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string description(korvalinth::fuzz::text(data, size));
    sdp::chooseVideoCodec(description);
    sdp::iceUfrag(description);
    auto mids = sdp::mediaIds(description);
    auto mended = sdp::withMaxMessageSize(description, 262144);
    if (sdp::mediaIds(mended) != mids) std::abort();
    if (sdp::withMaxMessageSize(mended, 262144) != mended) std::abort();
    checkIceUrl(korvalinth::fuzz::lines(data, size));
    return 0;
}
