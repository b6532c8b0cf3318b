/*
 * Extracts claims from a JSON Web Token by splitting it at the dots, turning the second piece from
 * URL-safe into standard Base64, decoding that and parsing the bytes as JSON. jwtSubject builds on
 * decodeJWTPayload and picks out one member. Malformed input gives an empty result instead of an
 * exception, so a caller of jwtSubject cannot tell a broken token from one without a subject.
 */
#include "account/Jwt.h"

#include <boost/json/parse.hpp>

#include <vector>

namespace korvalinth {

namespace {

int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard Base64 of a length divisible by 4, at most two "=" at its end;
// any other character fails.
std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Counting stops at two, so a third "=" stays among the digits and fails there; a
    // five-character payload padded to eight is refused this way.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::string_view digits = text.substr(0, text.size() - padding);
    if (digits.size() % 4 == 1) return std::nullopt;

    std::string bytes;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : digits) {
        const int digit = base64Digit(c);
        if (digit < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(digit);
        bits += 6;
        // For "TWE=" the three digits carry 18 bits: "M" and "a" come out, and the two bits left
        // over are dropped.
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return bytes;
}

}  // namespace

std::optional<boost::json::object> decodeJWTPayload(std::string_view token) {
    std::vector<std::string_view> pieces;
    // Empty pieces do not count, so in "a..b" the payload is "b".
    while (!token.empty()) {
        const auto end = token.find('.');
        if (end != 0) pieces.push_back(token.substr(0, end));
        token = end == std::string_view::npos ? std::string_view() : token.substr(end + 1);
    }
    if (pieces.size() < 2) return std::nullopt;

    std::string payload(pieces[1]);
    for (char& c : payload) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (payload.size() % 4 != 0) payload += '=';
    auto bytes = decodeBase64(payload);
    if (!bytes) return std::nullopt;

    // With an error_code, malformed JSON is reported here and not thrown.
    boost::system::error_code error;
    auto json = boost::json::parse(*bytes, error);
    if (error || !json.is_object()) return std::nullopt;
    return std::move(json.get_object());
}

std::optional<std::string> jwtSubject(std::string_view token) {
    auto payload = decodeJWTPayload(token);
    if (!payload) return std::nullopt;
    const auto* sub = payload->if_contains("sub");
    // A "sub" that is a number, say 42, is treated like a missing one.
    if (sub == nullptr || !sub->is_string()) return std::nullopt;
    return std::string(sub->get_string());
}

}  // namespace korvalinth
