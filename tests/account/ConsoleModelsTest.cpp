/*
 * Pins down the text forms that account data takes: console responses and request bodies, the
 * token bundle kept in the keychain, and the payload of a JWT. Most tests walk a table whose rows
 * pair an input with its expected result, and a trace or message names the row that failed. The
 * response and keychain decoders report bad input by throwing json::DecodeError, whereas the JWT
 * functions return an empty optional. Key spelling depends on the form: responses are read in
 * snake_case or camelCase, request bodies are written in snake_case around camelCase metadata, and
 * the keychain form is camelCase.
 */
#include "account/AuthTokenBundle.h"
#include "account/ConsoleModels.h"
#include "account/Jwt.h"
#include "core/json/JsonRecord.h"

#include <gtest/gtest.h>

#include <functional>

namespace korvalinth {
namespace {

namespace bj = boost::json;
using namespace std::chrono;

// Underscores at either end stay, while those between words go and the next word gets a capital. A
// key with no underscore between words keeps its letters as they are, so accessToken is not
// lowered to accesstoken. ACCESS_TOKEN has two words, so it is lowered first and gives
// accessToken.
TEST(ConsoleKeyTest, SnakeCaseBecomesCamelCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"access_token", "accessToken"},
        {"refresh_expires_in", "refreshExpiresIn"},
        {"accessToken", "accessToken"},
        {"user", "user"},
        {"ACCESS_TOKEN", "accessToken"},
        {"Mixed_CASE_key", "mixedCaseKey"},
        {"_private_key", "_privateKey"},
        {"trailing_key__", "trailingKey__"},
        {"double__underscore", "doubleUnderscore"},
        {"_Single_", "_Single_"},
        {"__", "__"},
        {"", ""},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(consoleKey(key), expected) << key;
}

TEST(ConsoleResponseTest, DecodesOrFailsByTheStrictRules) {
    struct Case {
        const char* json;
        bool decodes;
    };
    // decode is a generic parameter because the calls below pass lambdas of different types, one
    // for each response record.
    auto check = [](const char* record, const std::vector<Case>& cases, auto decode) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(record) + " " + c.json);
            if (c.decodes) {
                EXPECT_NO_THROW(decode(c.json));
            } else {
                // The exception type is part of the contract: a JSON parser error that came
                // through unconverted would fail the row.
                EXPECT_THROW(decode(c.json), json::DecodeError);
            }
        }
    };
    // expires_in may be missing or null, but a value of the wrong type still fails: the text "600"
    // is not read as a number, nor the number 7 as text.
    check("DeviceStartResponse",
          {
              {R"({"attempt_id":"a1","login_url":"https://console.example/login?a=1","expires_in":600})", true},
              {R"({"attempt_id":"a1","login_url":"https://console.example/login"})", true},
              {R"({"attempt_id":"a1","login_url":"https://console.example/login","expires_in":null})", true},
              {R"({"attempt_id":"a1","login_url":"https://console.example/login","expires_in":"600"})", false},
              {R"({"attempt_id":7,"login_url":"https://console.example/login"})", false},
              {R"({"login_url":"https://console.example/login"})", false},
          },
          [](const char* text) { return decodeConsoleResponse<DeviceStartResponse>(text); });
    const char* token = R"({"access_token":"at","refresh_token":"rt","expires_in":900,"refresh_expires_in":2592000,)"
                        R"("device_id":"d1","unknown_key":[1,2]})";
    // Here a missing refresh_expires_in and a null device_id both fail. 1e300 is a valid JSON
    // number that the field cannot take, so decoding throws instead of clamping it. An unknown key
    // is passed over, even with an array as its value. The last two rows cover a root that is not
    // an object and text that breaks off.
    check("TokenResponse",
          {
              {token, true},
              {R"({"accessToken":"at","refreshToken":"rt","expiresIn":900,"refreshExpiresIn":1,"deviceId":"d"})",
               true},
              {R"({"access_token":"at","refresh_token":"rt","expires_in":900,"device_id":"d1"})", false},
              {R"({"access_token":"at","refresh_token":"rt","expires_in":"900","refresh_expires_in":1,"device_id":"d"})",
               false},
              {R"({"access_token":"at","refresh_token":"rt","expires_in":1e300,"refresh_expires_in":1,"device_id":"d"})",
               false},
              {R"({"access_token":"at","refresh_token":"rt","expires_in":900,"refresh_expires_in":1,"device_id":null})",
               false},
              {R"(["access_token"])", false},
              {R"({"access_token":)", false},
          },
          [](const char* text) { return decodeConsoleResponse<TokenResponse>(text); });
    // A missing user and a null user both decode, but a user that is present must be an object
    // with fields of the right type. A fault inside it fails the whole response.
    check("MeResponse",
          {
              {R"({"user":{"email":"a@example.com","name":null}})", true},
              {R"({"user":null})", true},
              {"{}", true},
              {R"({"user":{"email":5}})", false},
              {R"({"user":"ann"})", false},
          },
          [](const char* text) { return decodeConsoleResponse<MeResponse>(text); });
    check("AuthErrorResponse",
          {
              {R"({"error":"invalid_grant"})", true},
              {"{}", true},
              {R"({"error":401})", false},
          },
          [](const char* text) { return decodeConsoleResponse<AuthErrorResponse>(text); });
}

TEST(ConsoleResponseTest, DecodedFieldsCarryTheirValues) {
    EXPECT_EQ(decodeConsoleResponse<TokenResponse>(
                  R"({"access_token":"at","refresh_token":"rt","expires_in":900,"refresh_expires_in":2592000,)"
                  R"("device_id":"d1"})"),
              (TokenResponse{"at", "rt", 900, 2592000, "d1"}));
    EXPECT_EQ(decodeConsoleResponse<DeviceStartResponse>(R"({"attempt_id":"a1","login_url":"https://c.example/l"})"),
              (DeviceStartResponse{"a1", "https://c.example/l", std::nullopt}));
    // The JSON has no name, so the middle field must come back as nullopt, not as an empty string.
    EXPECT_EQ(decodeConsoleResponse<MeResponse>(R"({"user":{"email":"a@example.com","image":"https://i.example/a"}})"),
              (MeResponse{AuthUser{"a@example.com", std::nullopt, "https://i.example/a"}}));
    EXPECT_EQ(decodeConsoleResponse<MeResponse>(R"({"user":null})"), MeResponse{});
    EXPECT_EQ(decodeConsoleResponse<AuthErrorResponse>(R"({"error":"invalid_grant"})").error, "invalid_grant");
}

TEST(ConsoleRequestTest, BodiesUseSnakeCaseKeysAndACamelCaseDeviceMetadata) {
    const DeviceMetadata metadata{"desk", platform::kPlatformId, "1.2.3"};
    const auto metadataJson = bj::parse(R"({"deviceName":"desk","platform":"linux","appVersion":"1.2.3"})");
    EXPECT_EQ(DeviceMetadata{}.platform, "linux");

    // Both sides are compared as parsed values, so key order and spacing do not matter, but a
    // missing or additional key does. The S256 method must appear in the start body although the
    // test passes none. Inside device_metadata the keys stay camelCase, the same form that
    // metadata.toJson() gives by itself.
    const std::vector<std::pair<bj::value, std::string>> cases = {
        {DeviceStartRequest{"st", "ch", "fp", metadata}.toJson(),
         R"({"state":"st","code_challenge":"ch","code_challenge_method":"S256","device_fingerprint":"fp",)"
         R"("device_metadata":{"deviceName":"desk","platform":"linux","appVersion":"1.2.3"}})"},
        {DeviceExchangeRequest{"a1", "c0de", "ver", "fp", "mid", metadata}.toJson(),
         R"({"attempt_id":"a1","code":"c0de","code_verifier":"ver","device_fingerprint":"fp","machine_id":"mid",)"
         R"("device_metadata":{"deviceName":"desk","platform":"linux","appVersion":"1.2.3"}})"},
        {RefreshTokenRequest{"rt"}.toJson(), R"({"refresh_token":"rt"})"},
        {metadata.toJson(), bj::serialize(metadataJson)},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(body, bj::parse(expected)) << expected;
}

AuthTokenBundle sampleBundle() {
    // The odd microseconds make a form that keeps just seconds or milliseconds fail the round
    // trip. The refresh token expires 720 hours, or 30 days, after the access token, so swapped
    // dates would show up too.
    const Date expires = sys_days{year{2026} / January / 1} + 123456us;
    return AuthTokenBundle{"at", "rt", expires, expires + hours(24 * 30), "d1", "user-42",
                           AuthUser{"ann@example.com", "Ann", std::nullopt}};
}

TEST(AuthTokenBundleTest, KeychainFormRoundTripsWithTheFractionOfASecond) {
    const AuthTokenBundle bundle = sampleBundle();
    const auto encoded = bundle.encodeForKeychain();
    EXPECT_EQ(AuthTokenBundle::decodeFromKeychain(encoded), bundle);

    // 2026-01-01 is 9131 days after the 2001 epoch.
    const auto json = bj::parse(encoded).as_object();
    // 9131 days times 86400 seconds is 788918400, and the sample adds 0.123456. At this size
    // neighbouring doubles lie about 0.12 microseconds apart, so a JSON number can still tell one
    // microsecond from the next.
    EXPECT_DOUBLE_EQ(json.at("accessTokenExpiresAt").as_double(), 788918400.123456);
    // The sample user has no image, and the key must then be left out, not written as null.
    EXPECT_EQ(json.at("user"), bj::parse(R"({"email":"ann@example.com","name":"Ann"})"));

    AuthTokenBundle fine = bundle;
    // The extra 789 ns must be dropped, not rounded: rounding to the nearest microsecond would
    // give 123457 where the sample has 123456.
    fine.accessTokenExpiresAt += 789ns;  // below the form's microsecond
    EXPECT_EQ(AuthTokenBundle::decodeFromKeychain(fine.encodeForKeychain()).accessTokenExpiresAt,
              bundle.accessTokenExpiresAt);
}

TEST(AuthTokenBundleTest, UserIsOptionalAndEveryOtherKeyIsRequired) {
    AuthTokenBundle bundle = sampleBundle();
    bundle.user.reset();
    const auto withoutUser = bj::parse(bundle.encodeForKeychain()).as_object();
    EXPECT_FALSE(withoutUser.contains("user"));

    // A null user reads the same as a missing one, and an unknown key does no harm, so both edits
    // must still give the bundle without a user.
    auto withNullUser = withoutUser;
    withNullUser["user"] = nullptr;
    withNullUser["extra"] = "ignored";
    EXPECT_EQ(AuthTokenBundle::fromJson(withNullUser), bundle);

    struct Case {
        const char* label;
        std::function<void(bj::object&)> edit;
    };
    // The rows start from a bundle without a user, so the two user rows add a malformed one.
    // Values are not converted: a userId of 42 is refused, not turned into text. The date 1e300 is
    // a proper number but lies beyond what a date can hold.
    const std::vector<Case> faults = {
        {"no accessToken", [](bj::object& o) { o.erase("accessToken"); }},
        {"no refreshToken", [](bj::object& o) { o.erase("refreshToken"); }},
        {"no accessTokenExpiresAt", [](bj::object& o) { o.erase("accessTokenExpiresAt"); }},
        {"no refreshTokenExpiresAt", [](bj::object& o) { o.erase("refreshTokenExpiresAt"); }},
        {"no deviceId", [](bj::object& o) { o.erase("deviceId"); }},
        {"no userId", [](bj::object& o) { o.erase("userId"); }},
        {"null userId", [](bj::object& o) { o["userId"] = nullptr; }},
        {"date as text", [](bj::object& o) { o["accessTokenExpiresAt"] = "2026-01-01"; }},
        {"date out of range", [](bj::object& o) { o["refreshTokenExpiresAt"] = 1e300; }},
        {"snake_case keys", [](bj::object& o) { o["access_token"] = o["accessToken"]; o.erase("accessToken"); }},
        {"userId as a number", [](bj::object& o) { o["userId"] = 42; }},
        {"user as text", [](bj::object& o) { o["user"] = "ann"; }},
        {"user with a number", [](bj::object& o) { o["user"] = bj::object{{"name", 1}}; }},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.label);
        // A fresh copy for each row keeps one fault from hiding or causing another.
        auto broken = withoutUser;
        f.edit(broken);
        EXPECT_THROW(AuthTokenBundle::fromJson(broken), json::DecodeError);
    }
    // A wrong root and text that breaks off must surface as the same error as a bad field, so a
    // caller has one type to catch.
    EXPECT_THROW(AuthTokenBundle::decodeFromKeychain("[]"), json::DecodeError);
    EXPECT_THROW(AuthTokenBundle::decodeFromKeychain("{"), json::DecodeError);
}

TEST(JwtTest, PayloadIsTheSecondNonEmptyPieceAndSubMustBeAString) {
    struct Case {
        const char* label;
        std::string token;
        // Whether decodeJWTPayload gives a value, which needs a JSON object and not just valid
        // JSON.
        bool payload;
        // What jwtSubject gives. It is empty when the payload fails, but also when the payload is
        // good and its sub is missing, null or a number.
        std::optional<std::string> subject;
    };
    // Empty pieces between dots do not count, so a doubled or leading dot still leaves the payload
    // as the second piece, and no third piece is needed. Base64 packs 3 bytes into 4 characters: a
    // 14-character payload leaves a remainder of 2 and takes two padding signs, given or not. A
    // 9-character one leaves 1, whose 6 bits cannot hold a byte, so it fails.
    const std::vector<Case> cases = {
        {"a string subject, URL-safe alphabet", "h.eyJzdWIiOiJ1c2VyLTQyIiwibiI6Ij8-PyJ9.sig", true, "user-42"},
        {"'-' and '_' in the payload", "h.eyJzdWIiOiI-Pj4_Pz8ifQ.sig", true, ">>>???"},
        {"padding needed", "h.eyJzdWIiOjQyfQ.s", true, std::nullopt},
        {"padding present", "h.eyJzdWIiOjQyfQ==.s", true, std::nullopt},
        {"two dots in a row", "h..eyJzdWIiOiJ1c2VyLTQyIiwibiI6Ij8-PyJ9.sig", true, "user-42"},
        {"leading dot", ".h.eyJzdWIiOiJ1c2VyLTQyIiwibiI6Ij8-PyJ9", true, "user-42"},
        {"only two pieces", "h.eyJzdWIiOiJ1c2VyLTQyIiwibiI6Ij8-PyJ9", true, "user-42"},
        {"null subject", "h.eyJzdWIiOm51bGx9.s", true, std::nullopt},
        {"no subject", "h.eyJpYXQiOjF9.s", true, std::nullopt},
        {"no dot at all", "eyJzdWIiOiJ1c2VyLTQyIiwibiI6Ij8-PyJ9", false, std::nullopt},
        {"empty", "", false, std::nullopt},
        {"only dots", "...", false, std::nullopt},
        {"a remainder of one", "h.eyJzdWIiO.s", false, std::nullopt},
        {"an array payload", "h.WyJzdWIiXQ.s", false, std::nullopt},
        {"not JSON", "h.bm90IGpzb24.s", false, std::nullopt},
        {"white space inside", "h.eyJzdWIiOj QyfQ.s", false, std::nullopt},
        {"padding in the middle", "h.eyJz=WIiOjQyfQ.s", false, std::nullopt},
        {"too much padding", "h.eyJzd===.s", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decodeJWTPayload(c.token).has_value(), c.payload);
        EXPECT_EQ(jwtSubject(c.token), c.subject);
    }
}

}  // namespace
}  // namespace korvalinth
