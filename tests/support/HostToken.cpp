/*
 * Builds a signed JWT: header and claims are each base64url-encoded and joined by a dot, and that
 * exact text is what the HMAC covers before its own encoding is appended.
 */
#include "support/HostToken.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

namespace korvalinth::testing {
namespace {

std::string base64url(const unsigned char* data, std::size_t size) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: a 32-byte MAC needs 4 *
    // 11 + 1 = 45 bytes, gives 44 characters, and keeps 43 once the padding is stripped.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string base64url(const std::string& text) {
    return base64url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace

std::string hostToken(const std::string& secret) {
    auto head = base64url(R"({"alg":"HS256","typ":"JWT"})");
    auto body = base64url(R"({"sub":"user-1","exp":)" + std::to_string(std::time(nullptr) + 600) + "}");
    auto input = head + "." + body;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
    return input + "." + base64url(mac, length);
}

}  // namespace korvalinth::testing
