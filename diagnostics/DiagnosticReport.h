#pragma once

// The outcome of one network check and the report of one diagnostics run, as
// plain values, with the report's JSON form and its reading back.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvalinth::diagnostics {

enum class DiagnosticStatus { pass, warning, fail, skipped };

const char* rawValue(DiagnosticStatus status) noexcept;
// Exactly the four raw values, case-sensitive; anything else gives nothing.
std::optional<DiagnosticStatus> statusFromRawValue(std::string_view text) noexcept;

struct DiagnosticResult {
    std::string id;
    DiagnosticStatus status = DiagnosticStatus::skipped;
    std::optional<std::int64_t> durationMs{};
    std::optional<std::string> code{};
    std::optional<std::string> message{};

    bool operator==(const DiagnosticResult&) const = default;
};

// A random (version 4) UUID; its text is the canonical upper-case form.
class Uuid {
public:
    static Uuid random();
    // The 8-4-4-4-12 hexadecimal form, in either case; nothing otherwise.
    static std::optional<Uuid> parse(std::string_view text);
    std::string text() const;
    bool operator==(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

struct NetworkDiagnosticReport {
    using Date = std::chrono::system_clock::time_point;

    struct ClientSection {
        std::string platform;
        std::string appVersion;
        std::string build;
        std::string osVersion;
        std::string webrtcBridgeMode = "not_applicable";
        bool operator==(const ClientSection&) const = default;
    };

    struct NetworkSection {
        std::string pathStatus = "unknown";
        std::string interfaceType = "unknown";
        bool hasVpnLikeInterface = false;
        std::string systemProxy = "unknown";
        std::string appProxy = "disabled";
        std::optional<std::string> publicRegion{};
        bool operator==(const NetworkSection&) const = default;
    };

    struct SignalSection {
        std::optional<std::string> serverUrl{};
        std::string socketPath = "/socket.io";
        DiagnosticStatus transport = DiagnosticStatus::skipped;
        DiagnosticStatus auth = DiagnosticStatus::skipped;
        std::optional<std::int64_t> rttMs{};
        std::int64_t iceServersReceived = 0;
        bool operator==(const SignalSection&) const = default;
    };

    struct IceSection {
        std::optional<std::string> configSource{};
        DiagnosticStatus gathering = DiagnosticStatus::skipped;
        std::optional<std::int64_t> durationMs{};
        std::vector<std::string> candidateTypes{};
        std::vector<std::string> relayProtocols{};
        std::vector<std::string> warnings{};
        bool operator==(const IceSection&) const = default;
    };

    struct SessionSection {
        bool inSession = false;
        std::optional<std::string> iceConnectionState{};
        std::optional<std::string> selectedCandidateType{};
        std::optional<std::string> selectedCandidateProtocol{};
        std::optional<std::int64_t> rttMs{};
        std::optional<double> packetLossPercent{};
        std::optional<std::int64_t> fps{};
        bool operator==(const SessionSection&) const = default;
    };

    Uuid id = Uuid::random();
    std::int64_t schemaVersion = 1;
    Date generatedAt{};
    ClientSection client{};
    NetworkSection network{};
    SignalSection signal{};
    IceSection ice{};
    SessionSection session{};
    std::vector<DiagnosticResult> results{};

    bool operator==(const NetworkDiagnosticReport&) const = default;

    // The pretty-printed JSON form, keys sorted at every level, absent values
    // left out, solidus escaped, the date in whole UTC seconds. Throws
    // EncodingError for a number that is not finite.
    std::string jsonData() const;

    // Reads exactly that form back; throws DecodingError.
    static NetworkDiagnosticReport fromJson(std::string_view json);
};

class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The client facts of a report on this platform: "linux" and the given
// release and system versions.
NetworkDiagnosticReport::ClientSection clientSection(std::string appVersion, std::string build,
                                                     std::string osVersion);

// A server URL as a report shows it: its absolute text without user information.
std::string reportedServerUrl(std::string_view url);

// The most of one result message that a report carries.
inline constexpr std::size_t kMaxMessageBytes = 300;

// A result message as the report carries it: one line of at most
// kMaxMessageBytes bytes (what a server echoed is cut on a character boundary),
// with every occurrence of `secret` (the token the run presented) taken out.
std::string reportMessage(std::string_view message, std::string_view secret);

// The internet date-time form in UTC with whole seconds ("2026-01-02T03:04:05Z"),
// and its reading (a "Z" or "+hh:mm" zone; no fraction of a second).
std::string internetDateTime(NetworkDiagnosticReport::Date date);
std::optional<NetworkDiagnosticReport::Date> parseInternetDateTime(std::string_view text);

}  // namespace korvalinth::diagnostics
