/*
 * Turns control messages and chunk frames into bytes and back, and makes received file names fit
 * to save or show. Encoders and decoders apply the same size bounds and protocol version. The text
 * functions rest on one code point walk whose negative value for ill-formed input lets each caller
 * drop it, replace it or refuse the text. Name cleaning runs in stages: unwanted characters go
 * first, then the edges are stripped, then the length is bounded by graphemes and by bytes.
 */
#include "session/filetransfer/FileMessageCoding.h"

#include "core/json/JsonRecord.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cmath>
#include <memory>

namespace korvalinth::session::FileMessageCoding {

namespace bj = boost::json;

namespace {

constexpr std::int64_t protocolVersion = 1;
constexpr std::size_t frameLengthBytes = 4;
// A longer tail after the last dot is not treated as an extension when a long
// name is cut to its byte bound.
constexpr std::size_t maxKeptExtensionBytes = 32;

// Calls `visit(codePoint, begin, end)` for each code point; ill-formed
// sequences are passed as a negative code point.
template <class Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t index = 0;
    while (index < length) {
        const std::int32_t begin = index;
        UChar32 c;
        // U8_NEXT moves index past the sequence it read, ill-formed or not, so the loop always
        // advances and begin..index covers the bytes of this one step.
        U8_NEXT(bytes, index, length, c);
        visit(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(index));
    }
}

// These marks, embeddings, overrides and isolates can change the order in which text is displayed,
// so a name's real ending could appear somewhere else.
bool isBidiFormatting(UChar32 c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

bool isC1Control(UChar32 c) { return c >= 0x80 && c <= 0x9F; }

// Control characters and bidirectional formatting: never shown, never saved.
bool isHidingCharacter(UChar32 c) { return c < 0x20 || c == 0x7F || isC1Control(c) || isBidiFormatting(c); }

template <class Drop>
std::string dropCodePoints(std::string_view text, Drop drop) {
    std::string kept;
    kept.reserve(text.size());
    forEachCodePoint(text, [&](UChar32 c, std::size_t begin, std::size_t end) {
        // Ill-formed sequences are dropped too, before `drop` sees them, so the result is valid
        // UTF-8 whatever came in.
        if (c >= 0 && !drop(c)) kept.append(text.substr(begin, end - begin));
    });
    return kept;
}

std::string_view trimSpaceSeparators(std::string_view text) {
    // `first` equal to the size means that nothing but separators has been seen. For "  a b " the
    // walk ends with first 2 and last 5, giving "a b": inner spaces stay.
    std::size_t first = text.size();
    std::size_t last = 0;
    forEachCodePoint(text, [&](UChar32 c, std::size_t begin, std::size_t end) {
        if (u_charType(c) == U_SPACE_SEPARATOR) return;
        if (first == text.size()) first = begin;
        last = end;
    });
    if (first == text.size()) return {};
    return text.substr(first, last - first);
}

// The byte offsets of every grapheme-cluster boundary after the start.
std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::size_t> boundaries;
    UErrorCode status = U_ZERO_ERROR;
    // The deleter closes the UText on both return paths. The iterator is declared later and so
    // destroyed first, while the text it reads is still open.
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status)) breaks->setText(utext.get(), status);
    if (U_FAILURE(status)) {
        // Without ICU's data every code point counts as one character.
        forEachCodePoint(text, [&](UChar32, std::size_t, std::size_t end) { boundaries.push_back(end); });
        return boundaries;
    }
    for (auto at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
        boundaries.push_back(static_cast<std::size_t>(at));
    }
    return boundaries;
}

std::string_view firstGraphemes(std::string_view text, std::size_t count) {
    const auto boundaries = graphemeBoundaries(text);
    // There is one boundary per grapheme, so boundaries[count - 1] is the end of the last one
    // kept. `count` must be at least 1.
    if (boundaries.size() <= count) return text;
    return text.substr(0, boundaries[count - 1]);
}

// The longest prefix of at most `limit` bytes that ends on a grapheme boundary
// (on a code point boundary when even the first grapheme is longer).
std::string_view prefixWithinBytes(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = 0;
    for (auto boundary : graphemeBoundaries(text)) {
        if (boundary > limit) break;
        cut = boundary;
    }
    // One grapheme can carry many combining marks and exceed the limit alone. The walk cannot stop
    // early, but offsets only rise, so the last assignment is the longest prefix that fits. The
    // result is empty if even the first code point is too long.
    if (cut == 0) {
        forEachCodePoint(text, [&](UChar32, std::size_t, std::size_t end) {
            if (end <= limit) cut = end;
        });
    }
    return text.substr(0, cut);
}

std::string boundBytesKeepingExtension(std::string_view name) {
    if (name.size() <= maxNameBytes) return std::string(name);
    const auto dot = name.rfind('.');
    // A dot at the very start marks no extension, since nothing would be left as the stem.
    const bool hasExtension =
        dot != std::string_view::npos && dot > 0 && name.size() - dot - 1 <= maxKeptExtensionBytes;
    if (!hasExtension) return std::string(prefixWithinBytes(name, maxNameBytes));
    const auto extension = name.substr(dot);  // with its dot
    // The stem gets what the extension leaves: with ".pdf" at the end, 200 - 4 = 196 bytes. An
    // extension is at most 33 bytes with its dot, so the subtraction cannot wrap below zero.
    std::string bounded(prefixWithinBytes(name.substr(0, dot), maxNameBytes - extension.size()));
    bounded.append(extension);
    return bounded;
}

// Walks the whole value before it is serialized: JSON has no form for infinity or NaN, and text
// must be valid UTF-8, object keys included. The remaining kinds (null, booleans and integers)
// always have a JSON form.
bool isRepresentable(const bj::value& value) {
    switch (value.kind()) {
        case bj::kind::double_:
            return std::isfinite(value.get_double());
        case bj::kind::string:
            return isValidUtf8(value.get_string());
        case bj::kind::array:
            for (const auto& item : value.get_array()) {
                if (!isRepresentable(item)) return false;
            }
            return true;
        case bj::kind::object:
            for (const auto& [key, item] : value.get_object()) {
                if (!isValidUtf8(key) || !isRepresentable(item)) return false;
            }
            return true;
        default:
            return true;
    }
}

std::optional<bj::value> parseJson(std::string_view text) {
    boost::system::error_code error;
    // The overload with an error code reports malformed text through `error` instead of throwing.
    auto value = bj::parse(text, error);
    if (error) return std::nullopt;
    return value;
}

const bj::string* stringField(const bj::object& object, std::string_view key) {
    const auto* found = object.if_contains(key);
    return found ? found->if_string() : nullptr;
}

}  // namespace

const std::set<std::string, std::less<>>& controlTypes() {
    // "file:chunk" is absent on purpose of the format: it belongs to binary frames, so
    // decodeControl refuses it as a text message.
    static const std::set<std::string, std::less<>> types{
        "file:hello",    "file:offer",    "file:accept", "file:reject",
        "file:progress", "file:complete", "file:cancel", "file:error",
    };
    return types;
}

const std::set<char32_t>& forbiddenNameCharacters() {
    static const std::set<char32_t> characters{U'/', U'\\', U':', U'*', U'?', U'"', U'<', U'>', U'|'};
    return characters;
}

std::optional<std::int64_t> readInteger(const bj::value* value) {
    if (value == nullptr) return std::nullopt;
    return json::toInteger<std::int64_t>(*value);
}

std::optional<std::string> encodeControl(bj::object fields) {
    // Overwrites a "v" set by the caller. `fields` is a copy, so the caller's own object does not
    // change.
    fields["v"] = protocolVersion;
    if (!isRepresentable(fields)) return std::nullopt;
    auto text = bj::serialize(fields);
    // The bound applies to the serialized bytes, where escapes make a string longer than its
    // source.
    if (text.size() > maxControlBytes) return std::nullopt;
    return text;
}

std::optional<bj::object> decodeControl(std::string_view text) {
    // Checked before parsing, so an oversized message costs no parsing work.
    if (text.size() > maxControlBytes) return std::nullopt;
    auto value = parseJson(text);
    if (!value || !value->is_object()) return std::nullopt;
    auto& object = value->get_object();
    // A missing or non-integer "v" reads as an empty optional, which never equals the version, so
    // it is refused as well.
    if (readInteger(object.if_contains("v")) != protocolVersion) return std::nullopt;
    const auto* type = stringField(object, "type");
    if (type == nullptr || stringField(object, "id") == nullptr) return std::nullopt;
    if (!controlTypes().contains(std::string_view(*type))) return std::nullopt;
    // `object` refers into the local `value`; moving takes its contents out before that value is
    // destroyed.
    return std::move(object);
}

std::optional<std::string> encodeChunk(std::string_view id, std::int64_t seq, std::int64_t offset,
                                       std::string_view payload) {
    if (payload.empty() || payload.size() > maxChunkPayloadBytes) return std::nullopt;
    if (!isValidUtf8(id)) return std::nullopt;
    const bj::object header{
        {"v", protocolVersion},
        {"type", "file:chunk"},
        {"id", id},
        {"seq", seq},
        {"offset", offset},
        {"size", static_cast<std::int64_t>(payload.size())},
    };
    const auto headerText = bj::serialize(header);
    if (headerText.size() > maxChunkHeaderBytes) return std::nullopt;
    // The length is sent big-endian: a 300-byte header is 0x0000012C, sent as 00 00 01 2C.
    // decodeChunk rebuilds it in the same order.
    const auto n = static_cast<std::uint32_t>(headerText.size());
    std::string frame;
    frame.reserve(frameLengthBytes + headerText.size() + payload.size());
    frame.push_back(static_cast<char>((n >> 24) & 0xFF));
    frame.push_back(static_cast<char>((n >> 16) & 0xFF));
    frame.push_back(static_cast<char>((n >> 8) & 0xFF));
    frame.push_back(static_cast<char>(n & 0xFF));
    frame.append(headerText);
    frame.append(payload);
    return frame;
}

std::optional<std::pair<ChunkHeader, std::string_view>> decodeChunk(std::string_view frame) {
    if (frame.size() < frameLengthBytes) return std::nullopt;
    // Read as unsigned bytes; a plain char above 0x7F could be negative and spoil the shifts
    // below.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
    const std::uint32_t n = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                            (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    // The header length is bounded before it is added to the prefix length, and the frame must
    // hold the whole header before it is parsed.
    if (n == 0 || n > maxChunkHeaderBytes || frame.size() < frameLengthBytes + n) return std::nullopt;
    const auto value = parseJson(frame.substr(frameLengthBytes, n));
    if (!value || !value->is_object()) return std::nullopt;
    const auto& object = value->get_object();
    const auto* type = stringField(object, "type");
    const auto* id = stringField(object, "id");
    const auto seq = readInteger(object.if_contains("seq"));
    const auto offset = readInteger(object.if_contains("offset"));
    const auto size = readInteger(object.if_contains("size"));
    if (readInteger(object.if_contains("v")) != protocolVersion) return std::nullopt;
    if (type == nullptr || *type != "file:chunk" || id == nullptr) return std::nullopt;
    if (!seq || *seq < 0 || !offset || *offset < 0) return std::nullopt;
    if (!size || *size < 1 || *size > static_cast<std::int64_t>(maxChunkPayloadBytes)) return std::nullopt;
    const auto payload = frame.substr(frameLengthBytes + n);
    // The payload is all that follows the header, so a truncated frame and one with extra bytes at
    // the end are both refused. `size` is known to be positive here, which makes the cast exact.
    if (payload.size() != static_cast<std::size_t>(*size)) return std::nullopt;
    return std::pair{ChunkHeader{std::string(*id), *seq, *offset, *size}, payload};
}

std::string filterNameCharacters(std::string_view text) {
    return dropCodePoints(text, [](UChar32 c) {
        return isHidingCharacter(c) || forbiddenNameCharacters().contains(static_cast<char32_t>(c));
    });
}

std::string sanitizeFileName(std::string_view name) {
    const auto filtered = filterNameCharacters(name);
    // Trimming can expose a dot and stripping dots can expose a space: both
    // are repeated until neither changes the name, so it is never hidden.
    std::string_view text = filtered;
    // Starting one above the size makes the first round run. " . .env" becomes " .env" after one
    // round and "env" after the second; the third changes nothing and ends the loop.
    for (std::size_t before = text.size() + 1; text.size() != before;) {
        before = text.size();
        text = trimSpaceSeparators(text);
        while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    }
    const auto bounded = boundBytesKeepingExtension(firstGraphemes(text, maxNameGraphemes));
    // Cutting to length can leave a space at the end that was inside the name before, so the edges
    // are trimmed again.
    const auto result = trimSpaceSeparators(bounded);
    if (result.empty()) return "untitled";
    return std::string(result);
}

std::string displayName(std::string_view name) { return dropCodePoints(name, isHidingCharacter); }

bool isValidUtf8(std::string_view text) {
    bool valid = true;
    // Once false, `valid` stays false, though the walk still goes to the end. Overlong forms and
    // encoded surrogates count as ill-formed.
    forEachCodePoint(text, [&](UChar32 c, std::size_t, std::size_t) { valid = valid && c >= 0; });
    return valid;
}

std::string toValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    forEachCodePoint(text, [&](UChar32 c, std::size_t begin, std::size_t end) {
        if (c >= 0) {
            out.append(text.substr(begin, end - begin));
        } else {
            out.append("\xEF\xBF\xBD");
        }
    });
    return out;
}

}  // namespace korvalinth::session::FileMessageCoding
