/*
 * Gathers ICE candidates for udp, tcp and tls servers side by side and grades what came back. The
 * server list is split by URL, each non-empty group gets its own ProbeRun, and the outcomes pass
 * through groupSummary and then summary, which merges them into one status. A ProbeRun bridges
 * callbacks to a coroutine: run parks the coroutine's handler as a continuation, and finish hands
 * it the outcome. Gatherer events, a failed start and the timer can all reach finish, so the state
 * they share is kept under one mutex.
 */
#include "diagnostics/IceGatheringProbe.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace korvalinth::diagnostics {
namespace {

using signalling::IceServerConfig;

// A clock that keeps counting while the system sleeps, so a time-out set
// before a suspend has expired after it.
struct BootClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
        timespec now{};
        clock_gettime(CLOCK_BOOTTIME, &now);
        return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
    }
};
using BootTimer = asio::basic_waitable_timer<BootClock>;

// The cast drops the fraction of a millisecond: 1.2349 s gives 1234.
std::int64_t msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<std::int64_t>(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000.0);
}

std::string lowered(std::string text) {
    // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF,
    // and a plain char holding a non-ASCII byte can be negative.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string uppered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Indexed like the arrays of groupByTransport: 0 is udp, 1 tcp, 2 tls. The names also go into
// result ids and codes, and summary compares against "udp".
constexpr std::array<const char*, 3> groupNames{"udp", "tcp", "tls"};

}  // namespace

IceGatheringProbe::IceGatheringProbe(webrtc::IceGathererFactory& factory, asio::any_io_executor pool)
    : factory_(factory), pool_(std::move(pool)) {}

awaitable<IceGatheringSummary> IceGatheringProbe::run(Servers servers, double timeoutSeconds) {
    const auto start = std::chrono::steady_clock::now();
    auto groups = groupByTransport(servers);
    // A strand per group keeps the steps of one group's coroutine from overlapping while the
    // groups run in parallel. The servers are moved out, so each index can be spawned once.
    auto spawn = [&](std::size_t i) {
        return asio::co_spawn(asio::make_strand(pool_), probeGroup(groupNames[i], std::move(groups[i]), timeoutSeconds),
                              asio::deferred);
    };
    // Waiting for all three together makes the total about that of the slowest group: with a 10 s
    // limit, three time-outs take about 10 s, not 30.
    auto [order, udpError, udp, tcpError, tcp, tlsError, tls] =
        co_await asio::experimental::make_parallel_group(spawn(0), spawn(1), spawn(2))
            .async_wait(asio::experimental::wait_for_all(), use_awaitable);
    // Checked in udp, tcp, tls order, so if two groups threw, the earlier one in that order is
    // rethrown.
    for (const auto& error : {udpError, tcpError, tlsError})
        if (error) std::rethrow_exception(error);
    co_return summary({std::move(udp), std::move(tcp), std::move(tls)}, msSince(start));
}

// Splits each server's URLs by transport and repeats its credentials with each part: a server with
// one udp and one tls URL becomes two configs, in groups 0 and 2. A group without URLs stays
// empty, which probeGroup reports as skipped.
std::array<IceGatheringProbe::Servers, 3> IceGatheringProbe::groupByTransport(const Servers& servers) {
    std::array<Servers, 3> groups;
    for (const auto& server : servers) {
        std::array<std::vector<std::string>, 3> urls;
        for (const auto& url : server.urls) {
            // The lower-case copy is for matching; the URL is stored as given.
            const auto text = lowered(url);
            std::size_t group = 0;
            // The order decides: a turns: URL is tls even with transport=tcp, and a stun: URL is
            // udp whatever follows. What matches nothing, such as turn: without a transport
            // parameter, keeps the default 0, udp.
            if (text.starts_with("stun:")) group = 0;
            else if (text.starts_with("turns:")) group = 2;
            else if (text.find("transport=tcp") != std::string::npos) group = 1;
            urls[group].push_back(url);
        }
        for (std::size_t i = 0; i < groups.size(); ++i)
            if (!urls[i].empty()) groups[i].push_back(IceServerConfig{urls[i], server.username, server.credential});
    }
    return groups;
}

awaitable<TransportGroupSummary> IceGatheringProbe::probeGroup(std::string protocolName, Servers servers,
                                                               double timeoutSeconds) {
    if (servers.empty()) co_return skippedGroup(protocolName);
    const auto start = std::chrono::steady_clock::now();
    // This shared_ptr keeps the run alive while it is awaited, as the gatherer's callbacks hold
    // weak pointers. Shared ownership is also what makes shared_from_this() valid inside ProbeRun.
    auto probeRun = std::make_shared<ProbeRun>(factory_, protocolName, std::move(servers), pool_);
    const auto outcome = co_await probeRun->run(timeoutSeconds);
    co_return groupSummary(protocolName, outcome, msSince(start));
}

// Adds no warning, so a transport that is not configured does not by itself lower the overall
// status in summary().
TransportGroupSummary IceGatheringProbe::skippedGroup(const std::string& protocolName) {
    TransportGroupSummary group{protocolName};
    group.results.push_back({"ice.turn_" + protocolName, DiagnosticStatus::skipped, std::nullopt, std::nullopt,
                             "No " + uppered(protocolName) + " ICE server URL is configured."});
    return group;
}

// A relay without a time-out passes; the other cases are warnings, and fail is left to summary(),
// which sees the other transports too. For tcp, a time-out after a relay gives the code
// "gathering_timeout", and one without a relay gives "turn_tcp_no_relay_candidate".
TransportGroupSummary IceGatheringProbe::groupSummary(const std::string& protocolName, const ProbeOutcome& outcome,
                                                      std::int64_t elapsedMs) {
    const auto upper = uppered(protocolName);
    const auto noRelayCode = "turn_" + protocolName + "_no_relay_candidate";
    DiagnosticResult result{"ice.turn_" + protocolName, DiagnosticStatus::warning, elapsedMs};
    std::vector<std::string> warnings;
    if (outcome.hasRelay && !outcome.timedOut) {
        result.status = DiagnosticStatus::pass;
        result.message = upper + " relay candidate gathered.";
    } else if (outcome.timedOut) {
        result.code = outcome.hasRelay ? "gathering_timeout" : noRelayCode;
        result.message = outcome.hasRelay ? upper + " gathering timed out after relay allocation."
                                          : "No " + upper + " relay candidate was gathered within timeout.";
        warnings.push_back(protocolName + " gathering timed out");
    } else {
        result.code = noRelayCode;
        result.message = "No " + upper + " relay candidate was gathered.";
        warnings.push_back("No " + protocolName + " relay candidate");
    }
    // Braced initialisers are evaluated left to right, so result.status is read before result is
    // moved.
    return {protocolName,
            result.status,
            elapsedMs,
            {outcome.candidateTypes.begin(), outcome.candidateTypes.end()},
            outcome.hasRelay,
            std::move(warnings),
            {std::move(result)}};
}

// Merges the groups through a set, so a candidate type seen in several groups is listed once and
// in sorted order.
IceGatheringSummary IceGatheringProbe::summary(const std::array<TransportGroupSummary, 3>& groups,
                                               std::int64_t durationMs) {
    IceGatheringSummary summary;
    std::set<std::string> types;
    for (const auto& group : groups) {
        types.insert(group.candidateTypes.begin(), group.candidateTypes.end());
        if (group.hasRelay) summary.relayProtocols.push_back(group.protocolName);
        summary.warnings.insert(summary.warnings.end(), group.warnings.begin(), group.warnings.end());
        summary.results.insert(summary.results.end(), group.results.begin(), group.results.end());
    }
    summary.candidateTypes.assign(types.begin(), types.end());
    // Sorting by name turns the incoming udp, tcp, tls order into tcp, tls, udp.
    std::sort(summary.relayProtocols.begin(), summary.relayProtocols.end());
    const bool hasSrflx = types.contains("srflx");
    if (!types.contains("host"))
        summary.results.push_back({"ice.host", DiagnosticStatus::warning, std::nullopt, "no_host_candidate",
                                   "No host candidate was gathered."});
    // Without a relay this is a fail, the same condition that fails the whole probe below; with
    // one it is a warning.
    if (!hasSrflx)
        summary.results.push_back({"ice.srflx",
                                   summary.relayProtocols.empty() ? DiagnosticStatus::fail : DiagnosticStatus::warning,
                                   std::nullopt, "no_srflx_candidate", "No server-reflexive candidate was gathered."});
    const auto& relays = summary.relayProtocols;
    // Catches a relay found over tcp or tls alone even when udp was skipped and so left no
    // warning.
    const bool relayOnlyOverStream = !relays.empty() && !contains(relays, "udp");
    // The host and srflx results above are not in summary.warnings: a udp relay with no group
    // warnings passes overall even if one of them is a warning.
    if (relays.empty() && !hasSrflx) summary.status = DiagnosticStatus::fail;
    else if (relayOnlyOverStream || !summary.warnings.empty()) summary.status = DiagnosticStatus::warning;
    else summary.status = DiagnosticStatus::pass;
    summary.durationMs = durationMs;
    return summary;
}

// Splits at spaces, ignoring repeated ones, and takes the token after the first "typ". "x typ
// host" gives "host"; a line without "typ", or ending in it, gives nothing.
std::optional<std::string> IceGatheringProbe::candidateType(const std::string& candidateLine) {
    std::vector<std::string> pieces;
    std::size_t position = 0;
    while (position <= candidateLine.size()) {
        auto space = candidateLine.find(' ', position);
        if (space == std::string::npos) space = candidateLine.size();
        if (space > position) pieces.push_back(candidateLine.substr(position, space - position));
        position = space + 1;
    }
    auto typ = std::find(pieces.begin(), pieces.end(), "typ");
    if (typ == pieces.end() || std::next(typ) == pieces.end()) return std::nullopt;
    return *std::next(typ);
}

// ---- one group's gathering ----------------------------------------------------

ProbeRun::ProbeRun(webrtc::IceGathererFactory& factory, std::string protocolName, IceGatheringProbe::Servers servers,
                   asio::any_io_executor pool)
    : factory_(factory), protocolName_(std::move(protocolName)), servers_(std::move(servers)), pool_(std::move(pool)) {}

// Suspends the caller until finish() invokes the continuation built here.
awaitable<ProbeOutcome> ProbeRun::run(double timeoutSeconds) {
    std::weak_ptr<ProbeRun> weak = shared_from_this();
    co_return co_await asio::async_initiate<decltype(use_awaitable), void(ProbeOutcome)>(
        [weak, timeoutSeconds](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            // std::function needs a copyable target and the coroutine's handler can only be moved,
            // so it is held through a shared_ptr.
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [waiting, executor](ProbeOutcome outcome) {
                // finish() may be running on a gatherer or pool thread; posting resumes the
                // coroutine on its own executor instead.
                asio::post(executor, [waiting, outcome = std::move(outcome)]() mutable {
                    std::move (*waiting)(std::move(outcome));
                });
            };
            if (auto self = weak.lock()) self->start(std::move(resume), timeoutSeconds);
        },
        use_awaitable);
}

// The continuation must be in place first: startGathering() can reach finish() before it returns,
// and that call would otherwise find nobody to resume.
void ProbeRun::start(Continuation continuation, double timeoutSeconds) {
    {
        std::lock_guard lock(mutex_);
        continuation_ = std::move(continuation);
    }
    startGathering();
    startTimeout(timeoutSeconds);
}

void ProbeRun::startGathering() {
    webrtc::RtcConfiguration configuration;
    for (const auto& server : servers_) configuration.iceServers.push_back({server.urls, server.username, server.credential});
    // Weak, so that callbacks kept by the gatherer do not form an ownership cycle with the run
    // that holds it. Once the run is gone they do nothing.
    std::weak_ptr<ProbeRun> weak = shared_from_this();
    auto finishOnce = [weak] {
        if (auto self = weak.lock()) self->finish(false);
    };
    webrtc::IceGatherer::Events events{[weak](const std::string& line) {
                                           if (auto self = weak.lock()) self->recordCandidate(line);
                                       },
                                       finishOnce, finishOnce};
    auto gatherer = factory_.start(configuration, "diagnostics-" + protocolName_, std::move(events));
    // With no gatherer there will be no events, so the run ends at once with what it has. The
    // timer still starts afterwards, and its finish(true) returns early.
    if (!gatherer) {
        finish(false);
        return;
    }
    bool finishedMeanwhile = false;
    {
        // Checking and storing under one lock leaves two cases: finish() already ran and found no
        // gatherer_, or it runs later and takes the stored one.
        std::lock_guard lock(mutex_);
        finishedMeanwhile = finished_;
        if (!finishedMeanwhile) gatherer_ = gatherer;
    }
    // Completed or timed out while the connection was being made: nobody else will close it.
    if (finishedMeanwhile) gatherer->close();
}

// The handler owns the timer, since destroying it would cancel the wait. It also owns the run,
// which therefore lives until the timer fires even if gathering ended sooner. The error code is
// ignored, so a wait that ends early counts as a time-out too.
void ProbeRun::startTimeout(double timeoutSeconds) {
    auto timer = std::make_shared<BootTimer>(
        pool_, std::chrono::duration_cast<BootClock::duration>(std::chrono::duration<double>(timeoutSeconds)));
    timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) { self->finish(true); });
}

// Lines without a type are dropped. One that arrives after finish() still enters the set but not
// the outcome, which was copied before.
void ProbeRun::recordCandidate(const std::string& candidateLine) {
    auto type = IceGatheringProbe::candidateType(candidateLine);
    if (!type) return;
    std::lock_guard lock(mutex_);
    if (*type == "relay") hasRelay_ = true;
    candidateTypes_.insert(std::move(*type));
}

// The first caller sets finished_ and takes the gatherer and continuation; later callers return
// with no effect.
void ProbeRun::finish(bool timedOut) {
    ProbeOutcome outcome;
    std::shared_ptr<webrtc::IceGatherer> gatherer;
    Continuation continuation;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        outcome = {candidateTypes_, hasRelay_, timedOut};
        gatherer = std::move(gatherer_);
        continuation = std::move(continuation_);
    }
    // Both calls are made after the mutex is released: it is not recursive, so an event raised
    // during close() that came back here would deadlock.
    if (gatherer) gatherer->close();
    if (continuation) continuation(std::move(outcome));
}

}  // namespace korvalinth::diagnostics
