// How the whole host fares while a controller floods "control"
// (tests/support/ControlFloodRoad.h): the main window's frame intervals and
// the host's signalling round trips idle, during the flood and after it, and
// its resident memory. Run under tools/in-test-env (it needs the namespace,
// Xvfb, the keyring and node).
//   control_flood_bench [largeMessages [smallMessages]]

#include "support/ControlFloodRoad.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using korvalinth::testing::quantile;

// Prints one row for a phase. The maximum columns are simply the quantile at 1, and the shift by
// 20 drops the remainder, so 200,000,000 bytes is shown as 190 MiB.
void print(const char* name, const korvalinth::testing::ControlFloodPhase& phase) {
    const auto& frames = phase.frameIntervalsMs;
    const auto& trips = phase.roundTripsMs;
    std::printf("%-6s %5.1f s  frames %5zu  interval p50 %6.1f ms  p95 %6.1f ms  max %7.1f ms  |  round trips %3zu "
                "(%d failed)  p50 %6.1f ms  max %7.1f ms  |  resident peak %4llu MiB\n",
                name, phase.seconds, frames.size(), quantile(frames, 0.5), quantile(frames, 0.95), quantile(frames, 1),
                trips.size(), phase.roundTripsFailed, quantile(trips, 0.5), quantile(trips, 1),
                static_cast<unsigned long long>(phase.residentPeakBytes >> 20));
}

}  // namespace

// Exits with 1 both when the flood could not be run and when the session was not usable after it,
// so a script can rely on the status alone.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    korvalinth::testing::ControlFloodPlan plan;
    // An argument that is left out keeps the plan's own default. The small count can be given only
    // after the large one.
    if (argc > 1) plan.largeMessages = std::atoi(argv[1]);
    if (argc > 2) plan.smallMessages = std::atoi(argv[2]);
    const auto figures = korvalinth::testing::floodTheHost(plan);
    // Checked before the report is read, since at() throws for a key that is absent.
    if (!figures.failure.empty()) {
        std::fprintf(stderr, "error: %s\n", figures.failure.c_str());
        return 1;
    }
    const auto& report = figures.floodReport;
    const double seconds = report.at("seconds").to_number<double>();
    // The rate divides by at least one millisecond, so a report of zero seconds cannot divide by
    // zero: 500 messages in 0 s print as 500000 messages/s.
    std::printf("flood: %d messages of %d bytes with %d small ones among them, %.1f MiB in %.1f s (%.0f messages/s)\n",
                plan.largeMessages, report.at("messageBytes").to_number<int>(), plan.smallMessages,
                report.at("bytes").to_number<double>() / 1048576, seconds,
                report.at("messages").to_number<double>() / std::max(0.001, seconds));
    print("idle", figures.idle);
    print("flood", figures.flood);
    print("after", figures.after);
    std::printf("resident memory settled: %llu MiB idle, %llu MiB after the flood\n",
                static_cast<unsigned long long>(figures.residentIdleBytes >> 20),
                static_cast<unsigned long long>(figures.residentAfterBytes >> 20));
    // All three must hold: the controller's own report is ok, the last move was injected and the
    // session ended on the bye. The exit status follows from this.
    const bool usable = report.at("ok").as_bool() && figures.lastMoveInjected && figures.sessionEndedOnBye;
    std::printf("session usable after the flood: %s\n", usable ? "yes" : "no");
    return usable ? 0 : 1;
}
