#pragma once

// What the account service's source files share.

#include "core/logging/AppLogger.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvalinth::auth_detail {

inline constexpr auto category = AppLogger::Category::signal;

// The URLs the host accepts as a login page: absolute http and https URLs
// with a host.
inline std::optional<boost::urls::url> parseWebURL(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
    if (!parsed->has_authority() || parsed->host().empty()) return std::nullopt;
    return boost::urls::url(*parsed);
}

// A lifetime in seconds from the console, bounded so that adding it to a
// point in time cannot overflow.
inline std::chrono::seconds boundedLifetime(std::int64_t seconds) {
    constexpr std::int64_t tenYears = 10LL * 366 * 24 * 3600;
    return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, tenYears));
}

}  // namespace korvalinth::auth_detail
