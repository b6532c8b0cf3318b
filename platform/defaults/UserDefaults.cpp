/*
 * Turns stored values into plain C++ types on top of the one virtual lookup, `object`. Each
 * reading fetches its value once and tests the kind on that copy, so a change made meanwhile by
 * another thread cannot mix two values.
 */
#include "platform/defaults/UserDefaults.h"

#include <algorithm>
#include <cctype>

namespace korvalinth {

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto stored = object(key);
    if (!stored) return std::nullopt;
    if (auto* text = stored->as<std::string>()) return *text;
    return std::nullopt;
}

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    auto stored = object(key);
    if (!stored) return std::nullopt;
    if (auto* flag = stored->as<bool>()) return *flag;
    return std::nullopt;
}

// A double is not converted, even a whole one: a stored 3.0 gives nothing here but 3.0 from
// `number`.
std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const {
    auto stored = object(key);
    if (!stored) return std::nullopt;
    if (auto* whole = stored->as<std::int64_t>()) return *whole;
    return std::nullopt;
}

std::optional<double> UserDefaults::number(const std::string& key) const {
    auto stored = object(key);
    if (!stored) return std::nullopt;
    // Whole numbers beyond 2^53 may be rounded by this conversion.
    if (auto* whole = stored->as<std::int64_t>()) return static_cast<double>(*whole);
    if (auto* real = stored->as<double>()) return *real;
    return std::nullopt;
}

bool UserDefaults::boolReading(const std::string& key) const {
    auto stored = object(key);
    if (!stored) return false;
    if (auto* flag = stored->as<bool>()) return *flag;
    if (auto* whole = stored->as<std::int64_t>()) return *whole != 0;
    if (auto* real = stored->as<double>()) return *real != 0.0;
    if (auto* text = stored->as<std::string>()) {
        std::string lower = *text;
        // The unsigned char parameter matters: `tolower` is undefined for the negative values that
        // non-ASCII bytes can have as plain char.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The whole text must match, so "YES" is true but "on" or " yes" is false.
        return lower == "1" || lower == "true" || lower == "yes";
    }
    return false;
}

}  // namespace korvalinth
