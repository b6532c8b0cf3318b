#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvalinth {

// The payload of a JSON Web Token: the second non-empty "."-separated piece,
// Base64URL-decoded (padding optional), when it is a JSON object. Neither the
// signature nor the expiry is checked.
std::optional<boost::json::object> decodeJWTPayload(std::string_view token);

// The payload's "sub" member, when it is a string.
std::optional<std::string> jwtSubject(std::string_view token);

}  // namespace korvalinth
