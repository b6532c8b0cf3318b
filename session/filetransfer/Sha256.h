/*
 * Wraps one OpenSSL digest context so that a message can be hashed piece by piece: construction
 * starts the hash, update adds bytes in the order given, and finish yields the 32 raw bytes that
 * hexDigest turns into text. One object serves one message, since the context is not started again
 * after finish.
 */
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace korvalinth::session {

// A running SHA-256 computation (OpenSSL EVP).
class Sha256 {
public:
    using Digest = std::array<unsigned char, 32>;

    Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
    }

    void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }

    Digest finish() {
        Digest digest{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
        return digest;
    }

    // 64 lowercase hexadecimal digits, most significant digit first.
    static std::string hexDigest(const Digest& digest) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(digest.size() * 2);
        for (unsigned char byte : digest) {
            // The high four bits go first: 0xA7 gives "a" (10), then "7".
            hex.push_back(digits[byte >> 4]);
            hex.push_back(digits[byte & 0x0F]);
        }
        return hex;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

}  // namespace korvalinth::session
