/*
 * Reads an HTTP header date by cutting it at fixed positions, checking each field, and combining
 * them into a UTC time point.
 */
#include "diagnostics/HttpDate.h"

#include <array>
#include <cctype>

namespace korvalinth::diagnostics {
namespace {

// The weekday only has to be one of these names; the resulting time comes from the other fields.
constexpr std::array<std::string_view, 7> weekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Calendar order matters, because the index plus one becomes the month number.
constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Callers pass slices of two or four characters, so the value can't overflow and is never taken
// from empty text.
std::optional<int> number(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

template <std::size_t N>
std::optional<unsigned> indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        // An exact, case-sensitive match: "NOV" is not found.
        if (names[i] == name) return static_cast<unsigned>(i);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
    using namespace std::chrono;
    // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions, 29 characters.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    const auto weekday = indexOf(weekdays, text.substr(0, 3));
    const auto month = indexOf(months, text.substr(8, 3));
    const auto d = number(text.substr(5, 2)), y = number(text.substr(12, 4));
    const auto h = number(text.substr(17, 2)), mi = number(text.substr(20, 2)), s = number(text.substr(23, 2));
    // Second 60 is refused.
    if (!weekday || !month || !d || !y || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    // "Nov" sits at index 10, so adding one gives month 11.
    const year_month_day date{year(*y), std::chrono::month(*month + 1), day(static_cast<unsigned>(*d))};
    // Rejects impossible days such as 31 Feb.
    if (!date.ok()) return std::nullopt;
    return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
}

}  // namespace korvalinth::diagnostics
