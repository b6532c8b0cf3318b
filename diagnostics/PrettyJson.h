#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace korvalinth::diagnostics {

// Writes `value` with every member and array element on its own line, two
// spaces per level, object keys sorted by their bytes at every level, and "/"
// escaped as "\/" along with the escapes JSON requires. Throws EncodingError
// for a number that is not finite.
std::string prettyJson(const boost::json::value& value);

}  // namespace korvalinth::diagnostics
