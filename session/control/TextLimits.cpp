/*
 * Measures and cuts UTF-8 text by grapheme clusters, and converts it to code points, with ICU.
 * Counting and cutting share one boundary walk whose offsets are bytes of the input, so a cut
 * needs no conversion and copies nothing: the result is a view into the caller's text, which must
 * outlive it.
 */
#include "session/control/TextLimits.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

namespace korvalinth::session {
namespace {

// Calls `boundary(byteOffset)` for each grapheme boundary after the start
// until it returns false.
template <class F>
void forEachBoundary(std::string_view utf8, F boundary) {
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status)) {
        breaks->setText(text, status);
        if (U_SUCCESS(status)) {
            for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next())
                if (!boundary(static_cast<std::size_t>(end))) break;
        }
    }
    utext_close(text);
}

}  // namespace

std::size_t graphemeCount(std::string_view utf8) {
    std::size_t count = 0;
    forEachBoundary(utf8, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string_view truncatedUTF8(std::string_view utf8, std::size_t maxBytes) {
    if (utf8.size() <= maxBytes) return utf8;
    std::size_t fits = 0;
    forEachBoundary(utf8, [&](std::size_t end) {
        // Offsets rise, so the first one past the limit ends the walk. With maxBytes 4 and
        // clusters ending at 3 and 6, fits stays 3; it stays 0 when the first cluster alone is too
        // long.
        if (end > maxBytes) return false;
        fits = end;
        return true;
    });
    return utf8.substr(0, fits);
}

std::u32string codePoints(std::string_view utf8) {
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    std::u32string result(static_cast<std::size_t>(text.countChar32()), U'\0');
    UErrorCode status = U_ZERO_ERROR;
    // The buffer has no room for a terminator; ICU reports that as a warning, which U_SUCCESS
    // accepts.
    const int32_t written = text.toUTF32(reinterpret_cast<UChar32*>(result.data()), static_cast<int32_t>(result.size()), status);
    result.resize(U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0);
    return result;
}

}  // namespace korvalinth::session
