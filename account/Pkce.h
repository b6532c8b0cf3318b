#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvalinth::pkce {

// The system's secure random generator could not deliver; a sign-in must not
// go on with predictable values.
class RandomUnavailable : public std::runtime_error {
public:
    RandomUnavailable() : std::runtime_error("secure random generator failed") {}
};

// Base64 with "-" and "_" for "+" and "/", without "=" padding.
std::string base64Url(std::span<const unsigned char> bytes);

// `count` secure random bytes as URL-safe Base64 (32 bytes: 43 characters).
std::string randomURLSafeString(std::size_t count);

// The SHA-256 digest of the text's bytes as URL-safe Base64 (43 characters):
// the S256 code challenge of a verifier.
std::string sha256Base64URL(std::string_view text);

}  // namespace korvalinth::pkce
