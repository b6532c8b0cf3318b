/*
 * Decodes a base64 key and signature and checks an Ed25519 signature over a block of data with
 * OpenSSL. Bad text, a wrong length and a failed OpenSSL call all give the same answer as a wrong
 * signature: false.
 */
#include "core/update/UpdateSignature.h"

#include <openssl/evp.h>

#include <memory>

namespace korvalinth::update {

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    // Four characters decode to three bytes. A 32-byte key has 44 characters with one "=", so 33
    // bytes come out and the last is cut off below.
    std::string decoded(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding's zero bytes.
    const std::size_t padding = text.ends_with("==") ? 2 : (text.ends_with('=') ? 1 : 0);
    // An "=" may stand only in the padding at the end.
    if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) return std::nullopt;
    decoded.resize(static_cast<std::size_t>(length) - padding);
    return decoded;
}

bool verifyEd25519(std::string_view data, std::string_view signature, std::string_view publicKey) {
    const auto key = decodeBase64(publicKey);
    const auto sig = decodeBase64(signature);
    if (!key || key->size() != 32 || !sig || sig->size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                    key->size()),
        &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing; the data must then be
    // passed in one call.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means a match; failures can be 0 or negative, so the result must not be used as a
    // truth value.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace korvalinth::update
