#pragma once

// The records the sign-in service exchanges with the console web service.
// Responses are read with the console key rule (snake_case keys converted to
// camelCase before matching) and fail on a missing required key or a value of
// the wrong type; request bodies are written with snake_case keys, except
// the nested "device_metadata" object.

#include "core/state/AuthUser.h"
#include "platform/device/PlatformName.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalinth {

// "access_token" -> "accessToken": split at underscores, the first word in
// lower case, each further word capitalised; leading and trailing
// underscores stay; a key without underscores is kept as it is.
std::string consoleKey(std::string_view key);

// A copy of `json` with every object key converted by `consoleKey` (the first
// of two keys that convert alike wins).
boost::json::value withConsoleKeys(const boost::json::value& json);

// Parses a console response's bytes into R; json::DecodeError on any fault.
template <class R>
R decodeConsoleResponse(std::string_view bytes);

// What the host tells the console about itself during the device login.
struct DeviceMetadata {
    std::string deviceName;
    std::string platform = platform::kPlatformId;
    std::string appVersion;

    bool operator==(const DeviceMetadata&) const = default;
    // {"deviceName", "platform", "appVersion"}
    boost::json::value toJson() const;
};

struct DeviceStartResponse {
    std::string attemptId;
    std::string loginUrl;  // checked by the sign-in before the browser gets it
    std::optional<std::int64_t> expiresIn;

    bool operator==(const DeviceStartResponse&) const = default;
    static DeviceStartResponse fromJson(const boost::json::value& json);
};

// The answer of the code exchange and of the token refresh.
struct TokenResponse {
    std::string accessToken;
    std::string refreshToken;
    std::int64_t expiresIn = 0;         // seconds the access token is valid
    std::int64_t refreshExpiresIn = 0;  // seconds the refresh token is valid
    std::string deviceId;

    bool operator==(const TokenResponse&) const = default;
    static TokenResponse fromJson(const boost::json::value& json);
};

struct MeResponse {
    std::optional<AuthUser> user;

    bool operator==(const MeResponse&) const = default;
    static MeResponse fromJson(const boost::json::value& json);
};

// The body of a refused token refresh.
struct AuthErrorResponse {
    std::optional<std::string> error;

    bool operator==(const AuthErrorResponse&) const = default;
    static AuthErrorResponse fromJson(const boost::json::value& json);
};

// POST "/api/auth/device/start"
struct DeviceStartRequest {
    std::string state;
    std::string codeChallenge;
    std::string deviceFingerprint;
    DeviceMetadata deviceMetadata;

    boost::json::value toJson() const;  // "code_challenge_method" is "S256"
};

// POST "/api/auth/device/exchange"
struct DeviceExchangeRequest {
    std::string attemptId;
    std::string code;
    std::string codeVerifier;
    std::string deviceFingerprint;
    std::string machineId;
    DeviceMetadata deviceMetadata;

    boost::json::value toJson() const;
};

// POST "/api/auth/token/refresh" and POST "/api/auth/logout"
struct RefreshTokenRequest {
    std::string refreshToken;

    boost::json::value toJson() const;
};

}  // namespace korvalinth

#include "core/json/JsonRecord.h"

template <class R>
R korvalinth::decodeConsoleResponse(std::string_view bytes) {
    return R::fromJson(withConsoleKeys(json::parse(bytes)));
}
