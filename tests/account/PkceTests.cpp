/*
 * Checks the PKCE helpers against the example of RFC 7636 and checks the length, alphabet and
 * variety of the random strings.
 */
#include "account/Pkce.h"

#include <gtest/gtest.h>

#include <set>

using namespace korvalinth::pkce;

namespace {

TEST(Pkce, ChallengeOfTheRfc7636Verifier) {
    // RFC 7636, appendix B.
    EXPECT_EQ(sha256Base64URL("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                    125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                    191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    EXPECT_EQ(base64Url(octets), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

TEST(Pkce, RandomStringsHaveTheLengthAndAlphabetOfTheirByteCount) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // A character carries 6 bits and there is no padding, so 32 bytes are 256 bits and need 43
    // characters, and 16 bytes need 22.
    for (auto [bytes, length] : {std::pair{32u, 43u}, {16u, 22u}, {0u, 0u}}) {
        std::set<std::string> seen;
        for (int i = 0; i < 50; ++i) {
            auto s = randomURLSafeString(bytes);
            EXPECT_EQ(s.size(), length);
            EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos) << s;
            seen.insert(s);
        }
        // Zero bytes give the empty string all 50 times, hence one distinct value.
        EXPECT_EQ(seen.size(), bytes == 0 ? 1u : 50u);
    }
}

}  // namespace
