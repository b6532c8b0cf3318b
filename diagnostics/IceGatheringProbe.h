#pragma once

// Whether candidates, above all TURN relay candidates, can be gathered from
// the ICE servers the signalling server handed out: one throw-away local
// connection per transport group (udp, tcp, tls), gathered concurrently, each
// within its own time-out.

#include "diagnostics/DiagnosticReport.h"
#include "platform/runtime/Asio.h"
#include "platform/webrtc/IceGatherer.h"
#include "signalling/RoomMessages.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvalinth::diagnostics {

struct ProbeOutcome {
    std::set<std::string> candidateTypes;
    bool hasRelay = false;
    bool timedOut = false;
};

struct TransportGroupSummary {
    std::string protocolName;
    DiagnosticStatus status = DiagnosticStatus::skipped;
    std::int64_t durationMs = 0;
    std::vector<std::string> candidateTypes;
    bool hasRelay = false;
    std::vector<std::string> warnings;
    std::vector<DiagnosticResult> results;
};

struct IceGatheringSummary {
    DiagnosticStatus status = DiagnosticStatus::skipped;
    std::int64_t durationMs = 0;
    std::vector<std::string> candidateTypes;
    std::vector<std::string> relayProtocols;
    std::vector<std::string> warnings;
    std::vector<DiagnosticResult> results;
};

class IceGatheringProbe {
public:
    using Servers = std::vector<signalling::IceServerConfig>;

    // `pool` runs the group probes and their time-outs.
    IceGatheringProbe(webrtc::IceGathererFactory& factory, asio::any_io_executor pool);

    // Never fails; resumes on the caller's executor.
    awaitable<IceGatheringSummary> run(Servers servers, double timeoutSeconds);

    // udp, tcp, tls.
    static std::array<Servers, 3> groupByTransport(const Servers& servers);
    awaitable<TransportGroupSummary> probeGroup(std::string protocolName, Servers servers, double timeoutSeconds);

    // The group's summary from what its gathering gave, `elapsedMs` after it started.
    static TransportGroupSummary groupSummary(const std::string& protocolName, const ProbeOutcome& outcome,
                                              std::int64_t elapsedMs);
    static TransportGroupSummary skippedGroup(const std::string& protocolName);
    // The whole probe's summary from the three groups' (udp, tcp, tls).
    static IceGatheringSummary summary(const std::array<TransportGroupSummary, 3>& groups, std::int64_t durationMs);

    // The token after "typ" in a candidate line.
    static std::optional<std::string> candidateType(const std::string& candidateLine);

private:
    webrtc::IceGathererFactory& factory_;
    asio::any_io_executor pool_;
};

// Gathers the candidates of one group. Its gatherer's events arrive on the
// WebRTC implementation's threads and its time-out on the pool; the first
// of completion, failure and time-out finishes it, once.
class ProbeRun : public std::enable_shared_from_this<ProbeRun> {
public:
    ProbeRun(webrtc::IceGathererFactory& factory, std::string protocolName, IceGatheringProbe::Servers servers,
             asio::any_io_executor pool);

    awaitable<ProbeOutcome> run(double timeoutSeconds);

    void recordCandidate(const std::string& candidateLine);
    void finish(bool timedOut);

private:
    using Continuation = std::function<void(ProbeOutcome)>;

    void start(Continuation continuation, double timeoutSeconds);
    void startGathering();
    void startTimeout(double timeoutSeconds);

    webrtc::IceGathererFactory& factory_;
    std::string protocolName_;
    IceGatheringProbe::Servers servers_;
    asio::any_io_executor pool_;

    std::mutex mutex_;
    std::shared_ptr<webrtc::IceGatherer> gatherer_;
    Continuation continuation_;
    std::set<std::string> candidateTypes_;
    bool hasRelay_ = false;
    bool finished_ = false;
};

}  // namespace korvalinth::diagnostics
