#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace korvalinth::diagnostics {

// Reads the preferred date form of HTTP headers and nothing else:
// "Sun, 06 Nov 1994 08:49:37 GMT" (weekday and month as English three-letter
// abbreviations, two-digit day, four-digit year, zone "GMT"). The obsolete
// forms, numeric zones and out-of-range fields give nothing.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

}  // namespace korvalinth::diagnostics
