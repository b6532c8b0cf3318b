#pragma once

#include "core/state/AuthUser.h"
#include "platform/defaults/UserDefaults.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvalinth {

// The credentials of the signed-in host.
struct AuthTokenBundle {
    std::string accessToken;
    std::string refreshToken;
    Date accessTokenExpiresAt;
    Date refreshTokenExpiresAt;
    std::string deviceId;  // assigned by the console
    std::string userId;    // the access token's "sub" claim, or empty
    std::optional<AuthUser> user;

    bool operator==(const AuthTokenBundle&) const = default;

    // The keychain form: an object keyed by the field names; the dates as
    // seconds (with fraction, to the microsecond) since 2001-01-01 00:00:00
    // UTC; "user" left out when absent. Reading requires every key but
    // "user", which may be missing or null, and ignores other keys.
    static AuthTokenBundle fromJson(const boost::json::value& json);
    boost::json::value toJson() const;

    std::string encodeForKeychain() const;
    // json::DecodeError when the bytes are not a bundle.
    static AuthTokenBundle decodeFromKeychain(std::string_view bytes);
};

}  // namespace korvalinth
