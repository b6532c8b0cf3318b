#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalinth::session {

// User-perceived characters (grapheme clusters) of UTF-8 text.
std::size_t graphemeCount(std::string_view utf8);

// `utf8` itself when it has at most `maxBytes` bytes; otherwise the longest run
// of whole grapheme clusters from its start that fits in `maxBytes` bytes.
std::string_view truncatedUTF8(std::string_view utf8, std::size_t maxBytes);

// The code points of UTF-8 text.
std::u32string codePoints(std::string_view utf8);

}  // namespace korvalinth::session
