// Remote sessions give back what they take: after one session against headless
// Chromium, ten more that end every way a session ends (the controller's
// "bye", its browser killed, its peer connection closed without a word) leave
// the host's descriptors, threads and memory where the first left them.

#include "platform/runtime/ProcessHeap.h"
#include "session/CoordinatorRig.h"
#include "support/MainThreadWatch.h"
#include "support/ProcessUsage.h"

#include <gtest/gtest.h>

#include <iostream>
#include <iterator>

namespace korvalinth::session {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using korvalinth::testing::ProcessUsage;

// Runs one session that ends as `end` says and waits for the host's teardown.
void runSession(testing::CoordinatorRig& rig, const std::string& end) {
    auto roomId = rig.link();
    auto browser = rig.controller(roomId, json::object{{"move", false}, {"end", end}});
    json::object video;
    rig.relay(
        *browser,
        [&](const std::string& name, const json::object& report) {
            if (name == "video") video = report;
        },
        60s);
    EXPECT_TRUE(video.contains("ready") && video.at("ready").as_bool()) << end << ": " << json::serialize(video);
    // Without "bye" the host learns of the end from the peer's silence.
    ASSERT_TRUE(korvalinth::testing::pumpUntil([&] { return !rig.coordinator->currentRoomId(); }, 40s))
        << "the session that ended by " << end << " was not torn down";
}

TEST(SessionCyclesBrowserTest, TenMoreSessionsEndedEveryWayLeaveNothingBehind) {
    korvalinth::testing::MainThreadWatch mainThread;
    runtime::keepHeapArenasFew();  // as the host's main does
    testing::CoordinatorRig rig;
    runSession(rig, "bye");
    auto first = ProcessUsage::settled();

    const char* ends[] = {"bye", "kill", "bye", "close", "bye", "bye", "kill", "bye", "close", "bye"};
    for (const char* end : ends) runSession(rig, end);
    auto last = ProcessUsage::settled();

    std::cerr << "after the first and the last session: descriptors " << first.descriptors << " -> "
              << last.descriptors << ", threads " << first.threads << " -> " << last.threads << ", resident "
              << first.residentBytes / 1048576.0 << " -> " << last.residentBytes / 1048576.0 << " MiB\n";
    // A session used to keep about 10 sockets, 3 eventfds and 30-50 MiB; now
    // session_cycles_bench measures no descriptor or thread and -0.1 to 0.3 MiB
    // of resident memory a session over 21 sessions. The bounds allow one
    // descriptor and one thread (a pool's idle thread), and twice the measured
    // memory a session with 8 MiB over all for the heap's slack: what the heap
    // keeps between two readings varies by up to about 10 MiB on a busy machine.
    // A leak of one descriptor in two sessions, or of 1.5 MiB a session, fails.
    constexpr std::uint64_t sessions = std::size(ends);
    constexpr std::uint64_t allowedPerSession = 600 * 1024, heapSlack = 8 * 1024 * 1024;
    EXPECT_LE(last.descriptors, first.descriptors + 1) << last.openDescriptors();
    EXPECT_LE(last.threads, first.threads + 1);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer's allocator holds freed memory back; its leak check
    // stands for this one in that build.
    EXPECT_LE(last.residentBytes, first.residentBytes + sessions * allowedPerSession + heapSlack);
#endif
}

}  // namespace
}  // namespace korvalinth::session
