#pragma once

// What the file-transfer coordinator's sources share: log category, names and
// the readers of a message's fields.

#include "core/logging/AppLogger.h"
#include "session/filetransfer/FileMessageCoding.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace korvalinth::session::transfer_detail {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace coding = FileMessageCoding;

inline constexpr auto rtc = AppLogger::Category::rtc;
inline constexpr const char* ellipsis = "\xE2\x80\xA6";
inline constexpr const char* incomingFolderName = "Korvalinth Incoming";

inline std::optional<std::string> readText(const bj::object& message, std::string_view key) {
    const auto* found = message.if_contains(key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return std::string(found->get_string());
}

// Any JSON number with its fractional part cut off; values beyond the signed
// 64-bit range saturate, so range checks refuse them without overflow.
inline std::optional<std::int64_t> readTruncatedInteger(const bj::object& message, std::string_view key) {
    const auto* found = message.if_contains(key);
    if (found == nullptr) return std::nullopt;
    if (found->is_int64()) return found->get_int64();
    if (found->is_uint64()) {
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(found->get_uint64(), std::numeric_limits<std::int64_t>::max()));
    }
    if (!found->is_double()) return std::nullopt;
    const double value = std::trunc(found->get_double());
    constexpr double bound = 9223372036854775808.0;  // 2^63
    if (std::isnan(value)) return std::nullopt;
    if (value >= bound) return std::numeric_limits<std::int64_t>::max();
    if (value < -bound) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace korvalinth::session::transfer_detail
