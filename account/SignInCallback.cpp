/*
 * Takes the attempt id and code out of the text after the first "#" of a callback URL; a query
 * string before it is not looked at. The fragment is cut at "&" and "=" before anything is
 * decoded, so an escaped separator stays part of its value. For example "#attempt_id=7&code=a%2Fb"
 * gives "7" and "a/b".
 */
#include "account/SignInCallback.h"

#include <algorithm>

namespace korvalinth {
namespace {

// The value with its percent escapes resolved; unchanged when an escape is
// invalid.
std::string percentDecoded(std::string_view value) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // One bad escape returns the whole input as it came, even if earlier ones were resolved:
        // "%41%4" stays "%41%4", not "A%4".
        if (i + 2 >= value.size()) return std::string(value);
        int high = hex(value[i + 1]), low = hex(value[i + 2]);
        if (high < 0 || low < 0) return std::string(value);
        out += static_cast<char>(high * 16 + low);
        // Skips both hex digits, so the output is not decoded again: "%2541" becomes "%41".
        i += 2;
    }
    return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parseSignInCallback(std::string_view url) {
    auto hash = url.find('#');
    std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash + 1);
    std::optional<std::string> attemptId, code;
    while (!fragment.empty()) {
        auto end = fragment.find('&');
        auto piece = fragment.substr(0, end);
        fragment = end == std::string_view::npos ? std::string_view() : fragment.substr(end + 1);
        // Leading "=" signs are dropped, so the name found below is not empty; a piece of nothing
        // but "=" becomes empty and is skipped.
        piece.remove_prefix(std::min(piece.find_first_not_of('='), piece.size()));
        auto equals = piece.find('=');
        if (equals == std::string_view::npos || equals + 1 == piece.size()) continue;
        auto name = percentDecoded(piece.substr(0, equals));
        auto value = percentDecoded(piece.substr(equals + 1));
        // A repeated name overwrites the earlier value, though an empty repeat such as "code=" was
        // already skipped above.
        if (name == "attempt_id") attemptId = std::move(value);
        else if (name == "code") code = std::move(value);
    }
    if (!attemptId || !code) return std::nullopt;
    return std::pair{std::move(*attemptId), std::move(*code)};
}

}  // namespace korvalinth
