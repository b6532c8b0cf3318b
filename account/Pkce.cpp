/*
 * Produces random strings and SHA-256 digests as URL-safe text for a PKCE login, both by way of
 * base64Url.
 */
#include "account/Pkce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace korvalinth::pkce {

std::string base64Url(std::span<const unsigned char> bytes) {
    // The extra byte takes the NUL that EVP_EncodeBlock appends: 32 bytes need 4 * 11 + 1 = 45, of
    // which 44 are kept and one "=" is then stripped.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (auto& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::string randomURLSafeString(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw RandomUnavailable();
    return base64Url(bytes);
}

std::string sha256Base64URL(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    // The array has room for the largest digest, so only the first size bytes, 32 for SHA-256, are
    // encoded.
    return base64Url({digest, size});
}

}  // namespace korvalinth::pkce
