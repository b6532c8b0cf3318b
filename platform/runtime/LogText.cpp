#include "platform/runtime/LogText.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace korvalinth::runtime {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The length of the UTF-8 character at the start of `s`, or 0 when it is not one.
std::size_t characterLength(std::string_view s, char32_t& code) {
    const auto byte = [&](std::size_t i) { return std::uint8_t(s[i]); };
    const auto b0 = byte(0);
    if (b0 < 0x80) {
        code = b0;
        return 1;
    }
    // The second byte's range excludes overlong forms, surrogates and code
    // points past U+10FFFF.
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, code = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, code = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = byte(i);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
        code = code << 6 | (b & 0x3F);
    }
    return length;
}

// Characters that break or reorder a line where a log is read: C1 controls,
// line and paragraph separators, and the bidirectional overrides.
bool breaksLines(char32_t code) {
    return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

std::string escaped(const char* format, unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// How `text`'s first character (of `length` bytes, 0 when it is no UTF-8
// character) stands in a log line.
std::string shown(std::string_view text, std::size_t length, char32_t code) {
    if (length == 0) return escaped("\\x%02x", std::uint8_t(text[0]));
    if (length > 1) return breaksLines(code) ? escaped("\\u%04x", unsigned(code)) : std::string(text.substr(0, length));
    switch (code) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\\': return "\\\\";
    default: break;
    }
    if (code < 0x20 || code == 0x7F) return escaped("\\x%02x", unsigned(code));
    return std::string(1, char(code));
}

// `text` with each character replaced by what `render` makes of it (bytes
// that are not UTF-8 come as length 0), up to the first character that
// `render` ends the text at, and cut on a character boundary to at most
// `maxBytes` bytes, an ellipsis marking the cut.
template <class Render>
std::string bounded(std::string_view text, std::size_t maxBytes, Render render) {
    std::string out;
    std::vector<std::size_t> ends;  // where each shown character ends in `out`
    bool ended = false;
    while (!text.empty() && out.size() <= maxBytes) {
        char32_t code = 0;
        const auto length = characterLength(text, code);
        const auto piece = render(text, length, code);
        if (!piece) {
            ended = true;
            break;
        }
        out += *piece;
        ends.push_back(out.size());
        text.remove_prefix(length == 0 ? 1 : length);
    }
    if (out.size() <= maxBytes && text.empty()) return out;
    if (ended && out.size() + kEllipsis.size() <= maxBytes) return out += kEllipsis;
    const std::size_t room = maxBytes > kEllipsis.size() ? maxBytes - kEllipsis.size() : 0;
    std::size_t keep = 0;
    for (auto end : ends)
        if (end <= room) keep = end;
    out.resize(keep);
    return out += kEllipsis;
}

}  // namespace

std::string logText(std::string_view text, std::size_t maxBytes) {
    return bounded(text, maxBytes, [](std::string_view rest, std::size_t length, char32_t code) {
        return std::optional(shown(rest, length, code));
    });
}

std::string firstLineText(std::string_view text, std::size_t maxBytes) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    constexpr std::string_view replacement = "\uFFFD";
    return bounded(text, maxBytes, [&](std::string_view rest, std::size_t length, char32_t code) {
        std::optional<std::string> piece;
        if (code == '\n' || code == '\r' || code == 0x2028 || code == 0x2029) return piece;
        if (length == 0) piece = std::string(replacement);
        else if (code < 0x20 || code == 0x7F || breaksLines(code)) piece = " ";
        else piece = std::string(rest.substr(0, length));
        return piece;
    });
}

LogRateLimit::LogRateLimit(std::size_t burst, std::chrono::seconds window, Clock clock)
    : burst_(burst), window_(window), clock_(std::move(clock)) {}

std::optional<std::string> LogRateLimit::admit(std::string_view kind, std::string line) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto found = kinds_.find(kind);
    if (found == kinds_.end()) found = kinds_.emplace(std::string(kind), Kind{now}).first;
    auto& state = found->second;
    if (now - state.windowStart >= window_) {
        if (state.heldBack > 0)
            line += " (" + std::to_string(state.heldBack) + " more like this were not logged)";
        state = Kind{now};
    }
    if (state.logged == burst_) {
        ++state.heldBack;
        return std::nullopt;
    }
    if (++state.logged == burst_)
        line += " (more like this are not logged for " + std::to_string(window_.count()) + " s)";
    return line;
}

void LogRateLimit::reset() {
    std::lock_guard lock(mutex_);
    kinds_.clear();
}

}  // namespace korvalinth::runtime
