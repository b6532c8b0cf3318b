#include "platform/webrtc/SdpTools.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

namespace korvalinth::webrtc::sdp {
namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::optional<int> toInt(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The value of `key` in an fmtp parameter list ("a=b;c=d").
std::optional<std::string> fmtpValue(const std::string& params, const std::string& key) {
    std::size_t start = 0;
    while (start <= params.size()) {
        auto end = params.find(';', start);
        if (end == std::string::npos) end = params.size();
        auto item = params.substr(start, end - start);
        item.erase(0, item.find_first_not_of(' '));
        auto eq = item.find('=');
        if (eq != std::string::npos && lower(item.substr(0, eq)) == key) return item.substr(eq + 1);
        start = end + 1;
    }
    return std::nullopt;
}

bool isConstrainedBaselineMode1(const std::string& params) {
    auto mode = fmtpValue(params, "packetization-mode");
    auto profile = fmtpValue(params, "profile-level-id");
    if (!mode || *mode != "1" || !profile || profile->size() != 6) return false;
    int idc = 0, iop = 0;
    if (std::from_chars(profile->data(), profile->data() + 2, idc, 16).ec != std::errc()) return false;
    if (std::from_chars(profile->data() + 2, profile->data() + 4, iop, 16).ec != std::errc()) return false;
    return idc == 0x42 && (iop & 0x40) != 0;
}

std::string percentEncoded(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::optional<VideoChoice> chooseVideoCodec(const std::string& offer) {
    bool inVideo = false;
    std::vector<std::pair<int, std::string>> rtpmaps;  // payload type, codec name, in offer order
    std::map<int, std::string> fmtps;
    std::optional<int> playoutDelay;
    for (const auto& line : lines(offer)) {
        if (startsWith(line, "m=")) {
            if (inVideo) break;  // only the first video m-line
            inVideo = startsWith(line, "m=video ");
            continue;
        }
        if (!inVideo) continue;
        if (startsWith(line, "a=rtpmap:")) {
            auto space = line.find(' ');
            auto slash = line.find('/', space);
            auto pt = toInt(std::string_view(line).substr(9, space - 9));
            if (space == std::string::npos || !pt) continue;
            rtpmaps.emplace_back(*pt, lower(line.substr(space + 1, slash - space - 1)));
        } else if (startsWith(line, "a=fmtp:")) {
            auto space = line.find(' ');
            auto pt = toInt(std::string_view(line).substr(7, space - 7));
            if (space != std::string::npos && pt) fmtps[*pt] = line.substr(space + 1);
        } else if (startsWith(line, "a=extmap:")) {
            // "a=extmap:<id>[/<direction>] <uri> [<attributes>]"
            auto space = line.find(' ');
            if (space == std::string::npos) continue;
            auto id = std::string_view(line).substr(9, std::min(line.find('/'), space) - 9);
            auto uri = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
            if (uri == kPlayoutDelayUri) playoutDelay = toInt(id);
        }
    }
    auto first = [&](const std::string& name, auto accept) -> std::optional<int> {
        for (const auto& [pt, codec] : rtpmaps)
            if (codec == name && accept(fmtps[pt])) return pt;
        return std::nullopt;
    };
    auto any = [](const std::string&) { return true; };
    if (auto pt = first("h264", isConstrainedBaselineMode1)) return VideoChoice{VideoCodec::h264, *pt, playoutDelay};
    if (auto pt = first("vp8", any)) return VideoChoice{VideoCodec::vp8, *pt, playoutDelay};
    if (auto pt = first("vp9", any)) return VideoChoice{VideoCodec::vp9, *pt, playoutDelay};
    return std::nullopt;
}

std::vector<std::string> mediaIds(const std::string& description) {
    std::vector<std::string> mids;
    for (const auto& line : lines(description)) {
        if (startsWith(line, "m=")) mids.emplace_back();
        else if (startsWith(line, "a=mid:") && !mids.empty()) mids.back() = line.substr(6);
    }
    return mids;
}

std::optional<std::string> iceUfrag(const std::string& description) {
    for (const auto& line : lines(description))
        if (startsWith(line, "a=ice-ufrag:")) return line.substr(12);
    return std::nullopt;
}

std::string withMaxMessageSize(const std::string& description, int bytes) {
    std::string out;
    bool inApplication = false;
    auto attribute = "a=max-message-size:" + std::to_string(bytes) + "\r\n";
    auto closeApplication = [&] {
        if (inApplication) out += attribute;
        inApplication = false;
    };
    for (const auto& line : lines(description)) {
        if (startsWith(line, "m=")) {
            closeApplication();
            inApplication = startsWith(line, "m=application ");
        } else if (inApplication && startsWith(line, "a=max-message-size:")) {
            continue;
        }
        out += line + "\r\n";
    }
    closeApplication();
    return out;
}

std::optional<std::string> webrtcbinUrl(const std::string& url, const std::optional<std::string>& username,
                                        const std::optional<std::string>& credential) {
    auto colon = url.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto scheme = lower(url.substr(0, colon));
    auto rest = url.substr(colon + 1);
    if (startsWith(rest, "//")) rest.erase(0, 2);
    if (rest.empty() || rest[0] == '?' || rest[0] == ':') return std::nullopt;
    if (scheme == "stun" || scheme == "stuns") return scheme + "://" + rest.substr(0, rest.find('?'));
    if (scheme != "turn" && scheme != "turns") return std::nullopt;
    std::string userInfo;
    if (username || credential)
        userInfo = percentEncoded(username.value_or("")) + ":" + percentEncoded(credential.value_or("")) + "@";
    return scheme + "://" + userInfo + rest;
}

std::string redactedUrl(const std::string& url) {
    auto at = url.find('@');
    auto scheme = url.find("://");
    if (at == std::string::npos || scheme == std::string::npos) return url;
    return url.substr(0, scheme + 3) + "***@" + url.substr(at + 1);
}

}  // namespace korvalinth::webrtc::sdp
