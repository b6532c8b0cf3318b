#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

// The byte formats of the file protocol (version 1) on the "file" data channel:
// JSON text messages and binary chunk frames, plus the sanitiser of received
// file names. Pure functions, safe on any thread; every failure is an absent
// result.
namespace korvalinth::session::FileMessageCoding {

inline constexpr std::size_t maxControlBytes = 65536;
inline constexpr std::size_t maxChunkHeaderBytes = 4096;
inline constexpr std::size_t maxChunkPayloadBytes = 65536;
inline constexpr std::size_t maxNameGraphemes = 180;
// A saved name stays this short in UTF-8 so that the part file's name and a
// " (n)" suffix stay within the file system's 255-byte name limit.
inline constexpr std::size_t maxNameBytes = 200;

struct ChunkHeader {
    std::string id;
    std::int64_t seq = 0;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    bool operator==(const ChunkHeader&) const = default;
};

const std::set<std::string, std::less<>>& controlTypes();
const std::set<char32_t>& forbiddenNameCharacters();

std::optional<std::string> encodeControl(boost::json::object fields);
std::optional<boost::json::object> decodeControl(std::string_view text);

std::optional<std::string> encodeChunk(std::string_view id, std::int64_t seq, std::int64_t offset,
                                       std::string_view payload);
// The payload is a view into `frame`.
std::optional<std::pair<ChunkHeader, std::string_view>> decodeChunk(std::string_view frame);

// A whole JSON number that fits a signed 64-bit integer.
std::optional<std::int64_t> readInteger(const boost::json::value* value);

std::string sanitizeFileName(std::string_view name);
// Step one of the sanitiser alone: drops the characters a file name never
// keeps (used for the transfer id inside a part file's name).
std::string filterNameCharacters(std::string_view text);
// The offered name as the user sees it: control characters (C0, DEL, C1) and
// bidirectional formatting removed, so a name can neither disguise its
// extension nor push it out of sight with line breaks.
std::string displayName(std::string_view name);

bool isValidUtf8(std::string_view text);
// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

}  // namespace korvalinth::session::FileMessageCoding
