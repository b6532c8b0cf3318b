/*
 * Converts a token bundle to and from the JSON text kept in the keychain. Encoding builds a value
 * with toJson and serializes it; decoding parses the bytes and hands the value to fromJson, so the
 * two must agree on key names. Dates pass through a pair of helpers that must share one epoch and
 * one unit, or stored expiry times would shift on reading.
 */
#include "account/AuthTokenBundle.h"

#include "core/json/JsonRecord.h"

#include <chrono>
#include <cmath>

namespace korvalinth {

namespace {

using namespace std::chrono;

// 2001-01-01 00:00:00 UTC, the keychain form's epoch.
constexpr sys_seconds kReferenceDate = sys_days{year{2001} / January / 1};

// Rounds down to whole microseconds first: 1.5 s after the epoch becomes 1500000 and is written as
// 1.5.
double referenceSeconds(Date date) {
    const auto micros = floor<microseconds>(date - kReferenceDate);
    return static_cast<double>(micros.count()) / 1e6;
}

// The finiteness test is what stops NaN, since NaN > 8e9 is false.
Date dateFromReferenceSeconds(double seconds, std::string_view key) {
    // About 250 years either way: well inside what a Date can hold.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 8e9) {
        throw json::DecodeError("AuthTokenBundle: \"" + std::string(key) + "\" is out of range");
    }
    // Rounds instead of truncating, because the product can land just below the whole microsecond
    // count. The limit above keeps it within 8e15, which fits a long long.
    return kReferenceDate + microseconds(std::llround(seconds * 1e6));
}

}  // namespace

AuthTokenBundle AuthTokenBundle::fromJson(const boost::json::value& value) {
    json::StrictReader reader(value, "AuthTokenBundle");
    return AuthTokenBundle{
        .accessToken = reader.required<std::string>("accessToken"),
        .refreshToken = reader.required<std::string>("refreshToken"),
        .accessTokenExpiresAt =
            dateFromReferenceSeconds(reader.required<double>("accessTokenExpiresAt"), "accessTokenExpiresAt"),
        .refreshTokenExpiresAt =
            dateFromReferenceSeconds(reader.required<double>("refreshTokenExpiresAt"), "refreshTokenExpiresAt"),
        .deviceId = reader.required<std::string>("deviceId"),
        .userId = reader.required<std::string>("userId"),
        .user = reader.optional<AuthUser>("user"),
    };
}

boost::json::value AuthTokenBundle::toJson() const {
    return json::ObjectWriter()
        .field("accessToken", accessToken)
        .field("refreshToken", refreshToken)
        .field("accessTokenExpiresAt", referenceSeconds(accessTokenExpiresAt))
        .field("refreshTokenExpiresAt", referenceSeconds(refreshTokenExpiresAt))
        .field("deviceId", deviceId)
        .field("userId", userId)
        .field("user", user)
        .take();
}

std::string AuthTokenBundle::encodeForKeychain() const { return boost::json::serialize(toJson()); }

AuthTokenBundle AuthTokenBundle::decodeFromKeychain(std::string_view bytes) { return fromJson(json::parse(bytes)); }

}  // namespace korvalinth
