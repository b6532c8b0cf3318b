/*
 * Translates between the console's JSON and typed records. A response first goes through
 * withConsoleKeys, which renames keys at every depth with consoleKey; the fromJson methods then
 * look up camelCase names only, so they depend on that step having run. Requests need no
 * conversion, as each toJson spells out the keys it sends.
 */
#include "account/ConsoleModels.h"

#include <cctype>
#include <vector>

namespace korvalinth {

namespace bj = boost::json;

// For example "_device__id_" gives "_deviceId_": the outer underscores are set aside, the middle
// splits into "device" and "id", and the empty piece between the doubled underscores is dropped.
std::string consoleKey(std::string_view key) {
    if (key.find('_') == std::string_view::npos) return std::string(key);
    const auto first = key.find_first_not_of('_');
    // A key made only of underscores has no word to convert; going on would call substr at npos,
    // which throws.
    if (first == std::string_view::npos) return std::string(key);
    const auto last = key.find_last_not_of('_');

    std::vector<std::string_view> words;
    std::string_view rest = key.substr(first, last - first + 1);
    while (!rest.empty()) {
        const auto end = rest.find('_');
        if (end != 0) words.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::string result(key.substr(0, first));
    // A lone word keeps its case, so "_userId" stays as it is, while with several words the case
    // is rewritten and "user_ID" becomes "userId".
    if (words.size() == 1) {
        result += words.front();
    } else {
        for (std::size_t w = 0; w < words.size(); ++w) {
            for (std::size_t i = 0; i < words[w].size(); ++i) {
                // std::toupper and std::tolower are undefined for negative values other than EOF,
                // which a plain char holding a non-ASCII byte can have.
                const auto c = static_cast<unsigned char>(words[w][i]);
                result += static_cast<char>(w > 0 && i == 0 ? std::toupper(c) : std::tolower(c));
            }
        }
    }
    result += key.substr(last + 1);
    return result;
}

bj::value withConsoleKeys(const bj::value& json) {
    if (const auto* object = json.if_object()) {
        bj::object converted;
        for (const auto& [key, value] : *object) {
            const std::string name = consoleKey(key);
            // With {"access_token": 1, "accessToken": 2} the result holds 1; the later value is
            // skipped without being converted.
            if (!converted.contains(name)) converted.emplace(name, withConsoleKeys(value));
        }
        return converted;
    }
    if (const auto* array = json.if_array()) {
        bj::array converted;
        for (const auto& item : *array) converted.push_back(withConsoleKeys(item));
        return converted;
    }
    return json;
}

bj::value DeviceMetadata::toJson() const {
    return json::ObjectWriter()
        .field("deviceName", deviceName)
        .field("platform", platform)
        .field("appVersion", appVersion)
        .take();
}

DeviceStartResponse DeviceStartResponse::fromJson(const bj::value& value) {
    json::StrictReader reader(value, "DeviceStartResponse");
    return DeviceStartResponse{
        .attemptId = reader.required<std::string>("attemptId"),
        .loginUrl = reader.required<std::string>("loginUrl"),
        .expiresIn = reader.optional<std::int64_t>("expiresIn"),
    };
}

// Both expiries are lifetimes in seconds, whereas AuthTokenBundle stores points in time, so they
// cannot be copied across unchanged.
TokenResponse TokenResponse::fromJson(const bj::value& value) {
    json::StrictReader reader(value, "TokenResponse");
    return TokenResponse{
        .accessToken = reader.required<std::string>("accessToken"),
        .refreshToken = reader.required<std::string>("refreshToken"),
        .expiresIn = reader.required<std::int64_t>("expiresIn"),
        .refreshExpiresIn = reader.required<std::int64_t>("refreshExpiresIn"),
        .deviceId = reader.required<std::string>("deviceId"),
    };
}

MeResponse MeResponse::fromJson(const bj::value& value) {
    return MeResponse{.user = json::StrictReader(value, "MeResponse").optional<AuthUser>("user")};
}

AuthErrorResponse AuthErrorResponse::fromJson(const bj::value& value) {
    return AuthErrorResponse{.error = json::StrictReader(value, "AuthErrorResponse").optional<std::string>("error")};
}

// The challenge method is fixed text, so codeChallenge has to be made the S256 way, as
// pkce::sha256Base64URL does.
bj::value DeviceStartRequest::toJson() const {
    return json::ObjectWriter()
        .field("state", state)
        .field("code_challenge", codeChallenge)
        .field("code_challenge_method", std::string("S256"))
        .field("device_fingerprint", deviceFingerprint)
        .field("device_metadata", deviceMetadata.toJson())
        .take();
}

// codeVerifier must be the text whose hash went out as "code_challenge" in the start request,
// since PKCE has the server compare the two.
bj::value DeviceExchangeRequest::toJson() const {
    return json::ObjectWriter()
        .field("attempt_id", attemptId)
        .field("code", code)
        .field("code_verifier", codeVerifier)
        .field("device_fingerprint", deviceFingerprint)
        .field("machine_id", machineId)
        .field("device_metadata", deviceMetadata.toJson())
        .take();
}

bj::value RefreshTokenRequest::toJson() const {
    return json::ObjectWriter().field("refresh_token", refreshToken).take();
}

}  // namespace korvalinth
