// A controller that floods "control" with thousands of messages a second and
// with the largest ones the host takes, through the whole host: its main
// window goes on producing frames, its signalling connection goes on
// answering, its memory stays bounded, and the session is still usable
// afterwards (tests/support/ControlFloodRoad.h). The figures are printed;
// bench/ControlFloodBench.cpp gives them as quantiles.

#include "platform/webrtc/GstPeerConnection.h"
#include "support/ControlFloodRoad.h"
#include "support/MainThreadWatch.h"

#include <gtest/gtest.h>

#include <iostream>

namespace korvalinth {
namespace {

void print(const char* name, const testing::ControlFloodPhase& phase) {
    std::cerr << name << ": " << phase.seconds << " s, " << phase.frameIntervalsMs.size() << " frames (p50 "
              << testing::quantile(phase.frameIntervalsMs, 0.5) << " ms, p95 "
              << testing::quantile(phase.frameIntervalsMs, 0.95) << " ms, max "
              << testing::quantile(phase.frameIntervalsMs, 1) << " ms), " << phase.roundTripsMs.size()
              << " signalling round trips (p50 " << testing::quantile(phase.roundTripsMs, 0.5) << " ms, max "
              << testing::quantile(phase.roundTripsMs, 1) << " ms), " << phase.roundTripsFailed
              << " failed, resident peak " << phase.residentPeakBytes / 1048576 << " MiB\n";
}

TEST(ControlFloodTest, TheHostStaysResponsiveAndBoundedWhileAControllerFloodsControl) {
    testing::MainThreadWatch mainThread;
    const auto figures = testing::floodTheHost({});
    ASSERT_EQ(figures.failure, "");
    print("idle", figures.idle);
    print("flood", figures.flood);
    print("after", figures.after);
    std::cerr << "flood report: " << boost::json::serialize(figures.floodReport) << "\nresident memory settled "
              << figures.residentIdleBytes / 1048576 << " MiB before, " << figures.residentAfterBytes / 1048576
              << " MiB after\n";

    const auto& report = figures.floodReport;
    ASSERT_TRUE(report.at("ok").as_bool()) << "the controller could not send the whole flood";
    EXPECT_EQ(report.at("maxMessageSize").to_number<int>(), webrtc::kMaxMessageSize);
    EXPECT_FALSE(report.at("refusedOversize").as_string().empty()) << "the browser sent a message over the size";
    EXPECT_GE(report.at("bytes").to_number<std::uint64_t>(), 150u << 20);

    for (const auto* phase : {&figures.idle, &figures.flood, &figures.after}) {
        EXPECT_GE(phase->frameIntervalsMs.size(), 10u) << "the main window stopped producing frames";
        EXPECT_FALSE(phase->roundTripsMs.empty()) << "no signalling round trip was answered";
        EXPECT_EQ(phase->roundTripsFailed, 0) << "a signalling round trip went unanswered";
    }
    // The flood and the time after it keep the idle phase's pace: the 95th
    // percentile frame interval within twice the idle one plus 20 ms, the
    // longest frame interval and the longest round trip within twice the idle
    // ones plus 250 ms. At rest here frames come every 7 to 20 ms (the
    // longest under 55 ms) and round trips take under 35 ms, so doubling
    // leaves room for a loaded machine while a main thread held for a quarter
    // of a second fails.
    const auto keepsPace = [](double busy, double idle, double marginMs) { return busy <= 2 * idle + marginMs; };
    const auto frames = [](const testing::ControlFloodPhase& phase, double fraction) {
        return testing::quantile(phase.frameIntervalsMs, fraction);
    };
    const auto longestTrip = [](const testing::ControlFloodPhase& phase) { return testing::quantile(phase.roundTripsMs, 1); };
    const auto& idle = figures.idle;
    for (const auto& [name, phase] : {std::pair{"flood", &figures.flood}, std::pair{"after", &figures.after}}) {
        EXPECT_PRED3(keepsPace, frames(*phase, 0.95), frames(idle, 0.95), 20.0) << name << ": p95 frame interval";
        EXPECT_PRED3(keepsPace, frames(*phase, 1), frames(idle, 1), 250.0) << name << ": longest frame interval";
        EXPECT_PRED3(keepsPace, longestTrip(*phase), longestTrip(idle), 250.0) << name << ": longest round trip";
    }
    EXPECT_TRUE(figures.lastMoveInjected) << "the mouseMove after the flood did not reach the pointer";
    EXPECT_TRUE(figures.sessionEndedOnBye) << "the session did not end on the controller's bye";

    // The host holds at most a message or two of the flood at a time; 64 MiB
    // leaves room for the allocator, not for the 150 MiB sent. The peak is
    // the kernel's for the flood phase, whatever the main thread was doing.
    EXPECT_LT(figures.flood.residentPeakBytes, figures.residentIdleBytes + (64u << 20));
    EXPECT_LT(figures.residentAfterBytes, figures.residentIdleBytes + (64u << 20));
}

}  // namespace
}  // namespace korvalinth
