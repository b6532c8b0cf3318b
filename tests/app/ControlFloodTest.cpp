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
              << testing::quantile(phase.frameIntervalsMs, 0.5) << " ms, max "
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
        // Ten frames at the least: a main thread held by the flood gives none.
        EXPECT_GE(phase->frameIntervalsMs.size(), 10u) << "the main window stopped producing frames";
        EXPECT_FALSE(phase->roundTripsMs.empty()) << "no signalling round trip was answered";
        EXPECT_EQ(phase->roundTripsFailed, 0) << "a signalling round trip went unanswered";
    }
    EXPECT_TRUE(figures.lastMoveInjected) << "the mouseMove after the flood did not reach the pointer";
    EXPECT_TRUE(figures.sessionEndedOnBye) << "the session did not end on the controller's bye";

    // The host holds at most a message or two of the flood at a time; 64 MiB
    // leaves room for the allocator, not for the 150 MiB sent.
    EXPECT_LT(figures.flood.residentPeakBytes, figures.residentIdleBytes + (64u << 20));
    EXPECT_LT(figures.residentAfterBytes, figures.residentIdleBytes + (64u << 20));
}

}  // namespace
}  // namespace korvalinth
