#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvalinth::update {

// Strict base64 (with padding); nothing for any other text.
std::optional<std::string> decodeBase64(std::string_view text);

// Whether `signature` (base64 of 64 bytes) is an Ed25519 signature of `data`
// by the key `publicKey` (base64 of the 32 raw bytes).
bool verifyEd25519(std::string_view data, std::string_view signature, std::string_view publicKey);

}  // namespace korvalinth::update
