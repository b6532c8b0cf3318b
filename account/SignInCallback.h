#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvalinth {

// The sign-in callback URL's (attempt id, code) from its fragment, each value
// percent-decoded once; nothing when either is missing or empty.
std::optional<std::pair<std::string, std::string>> parseSignInCallback(std::string_view url);

}  // namespace korvalinth
