/*
 * Turns a network diagnostic report into JSON text and back, and prepares some of the values that
 * go into it. Writing encodes each section into a JSON object and leaves absent optional values
 * out. Reading parses the text and walks the same sections through a checking reader, which throws
 * a DecodingError naming the path of the first value that does not fit, so a caller gets a
 * complete report or none. Key names are spelled separately on the two sides and must be changed
 * together.
 */
#include "diagnostics/DiagnosticReport.h"

#include "diagnostics/PrettyJson.h"
#include "platform/device/PlatformName.h"
#include "platform/runtime/LogText.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <limits>

namespace korvalinth::diagnostics {

namespace bj = boost::json;
using Report = NetworkDiagnosticReport;

const char* rawValue(DiagnosticStatus status) noexcept {
    switch (status) {
    case DiagnosticStatus::pass: return "pass";
    case DiagnosticStatus::warning: return "warning";
    case DiagnosticStatus::fail: return "fail";
    case DiagnosticStatus::skipped: return "skipped";
    }
    return "";
}

// Compares against `rawValue`, so reading and writing share one spelling. A new status must also
// join this list, or reports that contain it will be refused on reading. The match is exact and
// case-sensitive: "Pass" gives nothing.
std::optional<DiagnosticStatus> statusFromRawValue(std::string_view text) noexcept {
    for (auto status : {DiagnosticStatus::pass, DiagnosticStatus::warning, DiagnosticStatus::fail,
                        DiagnosticStatus::skipped}) {
        if (text == rawValue(status)) return status;
    }
    return std::nullopt;
}

Uuid Uuid::random() {
    Uuid uuid;
    // RAND_bytes reports success with 1 alone. On any other result the bytes cannot be relied on,
    // so no identifier is made.
    if (RAND_bytes(uuid.bytes_.data(), static_cast<int>(uuid.bytes_.size())) != 1)
        throw std::runtime_error("no random bytes for a UUID");
    // Marks the UUID as version 4: the high half of byte 6 becomes 4 and the low half stays
    // random, so 0xAB turns into 0x4B.
    uuid.bytes_[6] = static_cast<std::uint8_t>((uuid.bytes_[6] & 0x0F) | 0x40);
    // Sets the top two bits to 10, the standard variant, and keeps the other six: 0xFF becomes
    // 0xBF and 0x00 becomes 0x80. The fourth group of the text therefore starts with 8, 9, A or B.
    uuid.bytes_[8] = static_cast<std::uint8_t>((uuid.bytes_[8] & 0x3F) | 0x80);
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // The fixed length is what keeps the reads of `text[i + 1]` and the writes to `bytes_` in
    // range: 36 characters are 4 hyphens and 32 digits, which fill exactly 16 bytes.
    if (text.size() != 36) return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Hyphens belong at these offsets and nowhere else. The groups between them have even
        // lengths (8, 4, 4, 4, 12), so a pair of digits never straddles a hyphen.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i++] != '-') return std::nullopt;
            continue;
        }
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Two digits make one byte: "4b" gives 4 * 16 + 11 = 75.
        uuid.bytes_[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return uuid;
}

std::string Uuid::text() const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Counted in bytes, these are the places where `parse` expects its hyphens: 4 bytes are 8
        // digits, so the first one lands at offset 8. The letters come out in upper case, and
        // `parse` accepts either case.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes_[i] >> 4];
        out += hex[bytes_[i] & 0xF];
    }
    return out;
}

Report::ClientSection clientSection(std::string appVersion, std::string build, std::string osVersion) {
    return {platform::kPlatformId, std::move(appVersion), std::move(build), std::move(osVersion), "not_applicable"};
}

std::string reportedServerUrl(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return std::string(url);
    boost::urls::url withoutUser(*parsed);
    // Drops the user name and password in front of the host, so "user:pw@host" is reported as
    // "host"; the rest of the URL remains.
    withoutUser.remove_userinfo();
    return std::string(withoutUser.buffer());
}

std::string reportMessage(std::string_view message, std::string_view secret) {
    std::string text(message);
    // An empty secret has to be skipped, because searching for an empty text succeeds at every
    // position and the loop would never end.
    if (!secret.empty()) {
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
            text.replace(at, secret.size(), "[redacted]");
    }
    // Shortening comes after the replacement. In the other order, a secret cut at the limit would
    // no longer match and its beginning would stay in the report.
    return runtime::firstLineText(text, kMaxMessageBytes);
}

std::string internetDateTime(Report::Date date) {
    using namespace std::chrono;
    // Fractions of a second are dropped. Rounding down instead of towards zero keeps the time of
    // day from going negative before 1970: one second before the epoch gives day -1 and 23:59:59,
    // which is 1969-12-31T23:59:59Z.
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto days = floor<std::chrono::days>(seconds);
    const year_month_day ymd(days);
    const hh_mm_ss time(seconds - days);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

namespace {

// Reads `count` decimal digits at `at`; -1 when any is missing.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    // Checked before any character is read, so a field that runs past the end counts as missing.
    // The widest field read here has four digits, so the value cannot overflow an int.
    if (at + count > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<Report::Date> parseInternetDateTime(std::string_view text) {
    using namespace std::chrono;
    // The shortest accepted form, such as 2024-05-01T12:00:00Z, has 20 characters. Testing the
    // length first makes the fixed offsets below valid, and the zone is whatever follows offset
    // 19.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // Rejects dates that have the right shape but are not in the calendar, such as month 00 or
    // February 30.
    if (!ymd.ok()) return std::nullopt;
    int offsetMinutes = 0;
    const auto zone = text.substr(19);
    if (zone != "Z") {
        // Besides Z, only a sign with hh:mm is a zone. Fractional seconds would land in this part
        // and are refused: ".123Z" has five characters, not six.
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
        const int zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
        if (zh < 0 || zm < 0 || zh > 23 || zm > 59) return std::nullopt;
        offsetMinutes = (zone[0] == '+' ? 1 : -1) * (zh * 60 + zm);
    }
    // The text gives local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 has an
    // offset of 120 minutes and becomes 10:00, while 12:00 at -05:30 has -330 and becomes 17:30.
    return Report::Date(sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - minutes(offsetMinutes));
}

namespace {

// ---- writing ----

template <class T>
void putOptional(bj::object& object, const char* key, const std::optional<T>& value) {
    // An absent value leaves its key out instead of writing null. The reader takes both forms as
    // absent, so the value survives a round trip.
    if (value) object[key] = *value;
}

bj::array texts(const std::vector<std::string>& items) {
    bj::array array;
    for (const auto& item : items) array.push_back(bj::value(item));
    return array;
}

bj::object encode(const DiagnosticResult& result) {
    bj::object o{{"id", result.id}, {"status", rawValue(result.status)}};
    putOptional(o, "durationMs", result.durationMs);
    putOptional(o, "code", result.code);
    putOptional(o, "message", result.message);
    return o;
}

bj::object encode(const Report::ClientSection& c) {
    return {{"platform", c.platform}, {"appVersion", c.appVersion}, {"build", c.build},
            {"osVersion", c.osVersion}, {"webrtcBridgeMode", c.webrtcBridgeMode}};
}

bj::object encode(const Report::NetworkSection& n) {
    bj::object o{{"pathStatus", n.pathStatus}, {"interfaceType", n.interfaceType},
                 {"hasVpnLikeInterface", n.hasVpnLikeInterface}, {"systemProxy", n.systemProxy},
                 {"appProxy", n.appProxy}};
    putOptional(o, "publicRegion", n.publicRegion);
    return o;
}

bj::object encode(const Report::SignalSection& s) {
    bj::object o{{"socketPath", s.socketPath}, {"transport", rawValue(s.transport)}, {"auth", rawValue(s.auth)},
                 {"iceServersReceived", s.iceServersReceived}};
    putOptional(o, "serverUrl", s.serverUrl);
    putOptional(o, "rttMs", s.rttMs);
    return o;
}

bj::object encode(const Report::IceSection& i) {
    bj::object o{{"gathering", rawValue(i.gathering)}, {"candidateTypes", texts(i.candidateTypes)},
                 {"relayProtocols", texts(i.relayProtocols)}, {"warnings", texts(i.warnings)}};
    putOptional(o, "configSource", i.configSource);
    putOptional(o, "durationMs", i.durationMs);
    return o;
}

bj::object encode(const Report::SessionSection& s) {
    bj::object o{{"inSession", s.inSession}};
    putOptional(o, "iceConnectionState", s.iceConnectionState);
    putOptional(o, "selectedCandidateType", s.selectedCandidateType);
    putOptional(o, "selectedCandidateProtocol", s.selectedCandidateProtocol);
    putOptional(o, "rttMs", s.rttMs);
    putOptional(o, "packetLossPercent", s.packetLossPercent);
    putOptional(o, "fps", s.fps);
    return o;
}

// ---- reading ----

[[noreturn]] void refuse(const std::string& what) { throw DecodingError(what); }

// One JSON object being read: required keys must be there, optional keys may be
// missing or null, unknown keys are ignored.
class Fields {
public:
    Fields(const bj::value& value, std::string path) : path_(std::move(path)) {
        if (!value.is_object()) refuse(path_ + " is not an object");
        // Only a pointer is kept, so the JSON value must outlive this reader.
        object_ = &value.get_object();
    }

    template <class T>
    T required(const char* key) const {
        // An optional read followed by a test, which means that a null under a required key is
        // reported as missing. A value of the wrong type has already been refused by then, with
        // its own message.
        auto value = optional<T>(key);
        if (!value) refuse(path_ + "." + key + " is missing");
        return std::move(*value);
    }

    template <class T>
    std::optional<T> optional(const char* key) const {
        const bj::value* value = object_->if_contains(key);
        if (!value || value->is_null()) return std::nullopt;
        return read<T>(*value, path_ + "." + key);
    }

private:
    template <class T>
    static T read(const bj::value& value, const std::string& path) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (!value.is_string()) refuse(path + " is not a text");
            return std::string(value.get_string());
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!value.is_bool()) refuse(path + " is not a Boolean");
            return value.get_bool();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            if (value.is_int64()) return value.get_int64();
            // Boost.JSON can hold a non-negative integer as unsigned. It is taken while it fits
            // into the signed range; anything larger is refused, not wrapped. Numbers written as
            // 1.0 or 1e3 parse as doubles and are refused as well.
            if (value.is_uint64() && value.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(value.get_uint64());
            refuse(path + " is not an integer");
        } else if constexpr (std::is_same_v<T, double>) {
            if (!value.is_number()) refuse(path + " is not a number");
            // Accepts integers too, so a loss written as 2 reads as 2.0.
            return value.to_number<double>();
        } else if constexpr (std::is_same_v<T, DiagnosticStatus>) {
            auto status = value.is_string() ? statusFromRawValue(value.get_string()) : std::nullopt;
            if (!status) refuse(path + " is not a status");
            return *status;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (!value.is_array()) refuse(path + " is not a list");
            std::vector<std::string> items;
            // One element that is not a text refuses the whole list; the path gets "[]" and no
            // index.
            for (const auto& item : value.get_array()) items.push_back(read<std::string>(item, path + "[]"));
            return items;
        } else {
            // The condition depends on T, so the assertion fires only when somebody asks for a
            // type that has no branch above.
            static_assert(sizeof(T) == 0, "no reading for this type");
        }
    }

    const bj::object* object_ = nullptr;
    std::string path_;
};

DiagnosticResult decodeResult(const bj::value& value, const std::string& path) {
    Fields f(value, path);
    return {f.required<std::string>("id"), f.required<DiagnosticStatus>("status"),
            f.optional<std::int64_t>("durationMs"), f.optional<std::string>("code"),
            f.optional<std::string>("message")};
}

Report decodeReport(const bj::value& value) {
    Fields f(value, "report");
    Report report;
    auto id = Uuid::parse(f.required<std::string>("id"));
    if (!id) refuse("report.id is not a UUID");
    report.id = *id;
    report.schemaVersion = f.required<std::int64_t>("schemaVersion");
    auto generatedAt = parseInternetDateTime(f.required<std::string>("generatedAt"));
    if (!generatedAt) refuse("report.generatedAt is not an internet date-time");
    report.generatedAt = *generatedAt;

    // Cannot fail here, since building `f` has already refused anything but an object.
    const bj::object& object = value.get_object();
    auto section = [&](const char* key) -> const bj::value& {
        const bj::value* member = object.if_contains(key);
        // Tests presence alone. A section that is null gets through and is then refused by the
        // Fields constructor as not being an object.
        if (!member) refuse(std::string("report.") + key + " is missing");
        return *member;
    };
    Fields c(section("client"), "report.client");
    // The values fill the struct by position, so their order must follow the order of its fields.
    // Braces also evaluate from left to right, which makes the first bad key in this order the one
    // that is reported.
    report.client = {c.required<std::string>("platform"), c.required<std::string>("appVersion"),
                     c.required<std::string>("build"), c.required<std::string>("osVersion"),
                     c.required<std::string>("webrtcBridgeMode")};
    Fields n(section("network"), "report.network");
    report.network = {n.required<std::string>("pathStatus"), n.required<std::string>("interfaceType"),
                      n.required<bool>("hasVpnLikeInterface"), n.required<std::string>("systemProxy"),
                      n.required<std::string>("appProxy"), n.optional<std::string>("publicRegion")};
    Fields s(section("signal"), "report.signal");
    report.signal = {s.optional<std::string>("serverUrl"), s.required<std::string>("socketPath"),
                     s.required<DiagnosticStatus>("transport"), s.required<DiagnosticStatus>("auth"),
                     s.optional<std::int64_t>("rttMs"), s.required<std::int64_t>("iceServersReceived")};
    Fields i(section("ice"), "report.ice");
    using Texts = std::vector<std::string>;
    report.ice = {i.optional<std::string>("configSource"), i.required<DiagnosticStatus>("gathering"),
                  i.optional<std::int64_t>("durationMs"), i.required<Texts>("candidateTypes"),
                  i.required<Texts>("relayProtocols"), i.required<Texts>("warnings")};
    Fields e(section("session"), "report.session");
    report.session = {e.required<bool>("inSession"), e.optional<std::string>("iceConnectionState"),
                      e.optional<std::string>("selectedCandidateType"),
                      e.optional<std::string>("selectedCandidateProtocol"), e.optional<std::int64_t>("rttMs"),
                      e.optional<double>("packetLossPercent"), e.optional<std::int64_t>("fps")};

    const bj::value& results = section("results");
    if (!results.is_array()) refuse("report.results is not a list");
    // A single malformed result refuses the whole report; an empty list is accepted.
    for (const auto& result : results.get_array()) report.results.push_back(decodeResult(result, "report.results[]"));
    return report;
}

}  // namespace

std::string Report::jsonData() const {
    bj::array resultList;
    for (const auto& result : results) resultList.push_back(encode(result));
    bj::object report{{"id", id.text()},
                      {"schemaVersion", schemaVersion},
                      {"generatedAt", internetDateTime(generatedAt)},
                      {"client", encode(client)},
                      {"network", encode(network)},
                      {"signal", encode(signal)},
                      {"ice", encode(ice)},
                      {"session", encode(session)},
                      {"results", std::move(resultList)}};
    return prettyJson(report);
}

Report Report::fromJson(std::string_view json) {
    boost::system::error_code error;
    // With an error code, malformed text is reported here and not thrown by the parser, so callers
    // see it as a DecodingError like the other refusals. Extra characters after the JSON value
    // count as an error too.
    auto value = bj::parse(json, error);
    if (error) refuse("not JSON: " + error.message());
    return decodeReport(value);
}

}  // namespace korvalinth::diagnostics
