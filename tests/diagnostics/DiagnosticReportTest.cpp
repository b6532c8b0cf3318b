// The report's JSON form: byte for byte against a golden file, the omitted
// and always-written keys, the date form, and reading it back.

#include "diagnostics/DiagnosticReport.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace korvalinth::diagnostics {
namespace {

namespace bj = boost::json;
using namespace std::chrono;
using Report = NetworkDiagnosticReport;

Report::Date date(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return Report::Date(sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) + minutes(mi) + seconds(s));
}

// Every field set, every kind of result.
Report fullReport() {
    Report report;
    report.id = *Uuid::parse("3f2b8c1e-7d4a-4e6b-9a01-c2d3e4f5a6b7");
    report.generatedAt = date(2026, 1, 2, 3, 4, 5) + milliseconds(789);
    report.client = {"linux", "0.1.0", "42", "6.1.0", "not_applicable"};
    report.network = {"satisfied", "ethernet", true, "disabled", "configured_but_not_applied", "eu-west"};
    report.signal = {"https://signal.example.test:8443/base", "/socket.io", DiagnosticStatus::pass,
                     DiagnosticStatus::warning, 300, 2};
    report.ice = {"get-turn-server", DiagnosticStatus::fail, 10001, {"host", "srflx"}, {"udp"},
                  {"TURN over TLS produced no relay candidate."}};
    report.session = {true, "connected", "relay", "udp", 48, 1.5, 30};
    report.results = {
        {"net.path", DiagnosticStatus::pass, std::nullopt, std::nullopt, "Network path is available."},
        {"net.dns.signal", DiagnosticStatus::pass, 0, std::nullopt, "signal.example.test resolved."},
        {"net.clock", DiagnosticStatus::warning, std::nullopt, "clock_skew_exceeded",
         "Local clock differs from server by more than 2 minutes."},
        {"signal.auth", DiagnosticStatus::fail, 8000, "auth_token_rejected", "say \"no\"\\\n\ttab \x01 ok"},
        {"ice.gathering", DiagnosticStatus::skipped},
    };
    return report;
}

std::string goldenText() {
    std::ifstream file(KORVALINTH_SOURCE_DIR "/tests/diagnostics/full-report.golden.json", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The keys of the object at `path` (dotted member names) of `json`.
std::vector<std::string> keysAt(const std::string& json, std::vector<std::string> path) {
    bj::value value = bj::parse(json);
    for (const auto& step : path) value = value.as_object().at(step);
    std::vector<std::string> keys;
    for (const auto& member : value.as_object()) keys.emplace_back(member.key());
    return keys;
}

TEST(DiagnosticReportJson, FullReportEqualsTheGoldenFileAndReadsBack) {
    const auto json = fullReport().jsonData();
    EXPECT_EQ(json + "\n", goldenText());
    EXPECT_EQ(fullReport().jsonData(), json);

    auto decoded = Report::fromJson(json);
    auto expected = fullReport();
    expected.generatedAt = date(2026, 1, 2, 3, 4, 5);  // whole seconds only
    EXPECT_EQ(decoded, expected);
    EXPECT_EQ(decoded.jsonData(), json);
}

TEST(DiagnosticReportJson, AbsentValuesAreLeftOutAndListsAlwaysWritten) {
    Report report;
    report.results = {{"net.path", DiagnosticStatus::fail}, {"x.y", DiagnosticStatus::pass, 0}};
    const auto json = report.jsonData();
    using Keys = std::vector<std::string>;
    EXPECT_EQ(keysAt(json, {"signal"}), (Keys{"auth", "iceServersReceived", "socketPath", "transport"}));
    EXPECT_EQ(keysAt(json, {"session"}), Keys{"inSession"});
    EXPECT_EQ(keysAt(json, {"ice"}), (Keys{"candidateTypes", "gathering", "relayProtocols", "warnings"}));
    EXPECT_EQ(keysAt(json, {"network"}),
              (Keys{"appProxy", "hasVpnLikeInterface", "interfaceType", "pathStatus", "systemProxy"}));
    auto parsed = bj::parse(json);
    const auto& results = parsed.at("results").as_array();
    bj::object onlyIdAndStatus{{"id", "net.path"}, {"status", "fail"}};
    EXPECT_EQ(results.at(0).as_object(), onlyIdAndStatus);
    EXPECT_EQ(results.at(1).at("durationMs"), bj::value(0));
    EXPECT_EQ(parsed.at("ice").at("warnings"), bj::array{});
    EXPECT_EQ(json.find("null"), std::string::npos);

    report.results.clear();
    EXPECT_EQ(bj::parse(report.jsonData()).at("results"), bj::array{});
}

TEST(DiagnosticReportJson, NonFiniteNumbersAreRefused) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        Report report;
        report.session.packetLossPercent = bad;
        EXPECT_THROW(report.jsonData(), EncodingError) << bad;
    }
}

TEST(DiagnosticReportJson, DatesAreWholeUtcSeconds) {
    struct Case { Report::Date date; const char* text; };
    const Case cases[] = {
        {date(2026, 1, 2, 3, 4, 5) + milliseconds(999), "2026-01-02T03:04:05Z"},
        {date(1999, 12, 31, 23, 59, 59), "1999-12-31T23:59:59Z"},
        {date(2024, 2, 29, 0, 0, 0), "2024-02-29T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(internetDateTime(c.date), c.text);
        EXPECT_EQ(parseInternetDateTime(c.text), floor<seconds>(c.date));
    }
    EXPECT_EQ(parseInternetDateTime("2026-01-02T04:04:05+01:00"), date(2026, 1, 2, 3, 4, 5));
    for (const char* bad : {"2026-01-02T03:04:05.250Z", "2026-01-02 03:04:05Z", "2026-02-30T03:04:05Z",
                            "2026-01-02T03:04:05", "2026-01-02T24:00:00Z", "Fri, 02 Jan 2026 03:04:05 GMT"}) {
        EXPECT_EQ(parseInternetDateTime(bad), std::nullopt) << bad;
    }
}

TEST(DiagnosticReportJson, ReadingRefusesWhatTheFormDoesNotAllow) {
    const auto json = fullReport().jsonData();
    auto edited = [&](auto edit) {
        auto value = bj::parse(json);
        edit(value.as_object());
        return bj::serialize(value);
    };
    struct Case { const char* name; std::function<void(bj::object&)> edit; };
    const Case refused[] = {
        {"status in upper case", [](bj::object& o) { o["signal"].as_object()["auth"] = "PASS"; }},
        {"unknown status", [](bj::object& o) { o["results"].as_array()[0].as_object()["status"] = "ok"; }},
        {"missing required key", [](bj::object& o) { o["client"].as_object().erase("build"); }},
        {"missing section", [](bj::object& o) { o.erase("ice"); }},
        {"wrong type", [](bj::object& o) { o["schemaVersion"] = "1"; }},
        {"fractional integer", [](bj::object& o) { o["signal"].as_object()["rttMs"] = 1.5; }},
        {"date with fraction", [](bj::object& o) { o["generatedAt"] = "2026-01-02T03:04:05.5Z"; }},
        {"not a UUID", [](bj::object& o) { o["id"] = "3f2b8c1e"; }},
    };
    for (const auto& c : refused) EXPECT_THROW(Report::fromJson(edited(c.edit)), DecodingError) << c.name;
    EXPECT_THROW(Report::fromJson("{"), DecodingError);

    auto lenient = Report::fromJson(edited([](bj::object& o) {
        o["signal"].as_object()["rttMs"] = nullptr;
        o["results"].as_array()[4].as_object()["status"] = "skipped";
        o["unknown"] = 1;
    }));
    EXPECT_EQ(lenient.signal.rttMs, std::nullopt);
    EXPECT_EQ(lenient.results[4].status, DiagnosticStatus::skipped);
    EXPECT_EQ(keysAt(lenient.jsonData(), {"signal"}).size(), 5u);
}

TEST(DiagnosticReportFacts, ClientAndServerAsTheReportShowsThem) {
    const auto client = clientSection("1.4.2", "57", "6.1.0");
    EXPECT_EQ(client.platform, "linux");
    EXPECT_EQ(client.build, "57");
    EXPECT_EQ(client.webrtcBridgeMode, "not_applicable");
    struct Case { const char* url; const char* shown; };
    const Case cases[] = {
        {"https://signal.example.test/", "https://signal.example.test/"},
        {"https://host-token:abc@signal.example.test:8443/base", "https://signal.example.test:8443/base"},
        {"http://user@127.0.0.1:8791", "http://127.0.0.1:8791"},
    };
    for (const auto& c : cases) EXPECT_EQ(reportedServerUrl(c.url), c.shown) << c.url;
}

TEST(DiagnosticReportJson, FreshReportsHaveDistinctUpperCaseIds) {
    Report a, b;
    EXPECT_NE(a.id, b.id);
    const auto text = a.id.text();
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(Uuid::parse(text), a.id);
}

}  // namespace
}  // namespace korvalinth::diagnostics
