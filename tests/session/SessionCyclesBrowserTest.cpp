// Remote sessions give back what they take: after one session against headless
// Chromium, ten more that end every way a session ends (the controller's
// "bye", its browser killed, its peer connection closed without a word) leave
// the host's descriptors, threads and memory where the first left them.

#include "platform/runtime/ProcessHeap.h"
#include "session/CoordinatorRig.h"
#include "support/MainThreadWatch.h"
#include "support/ProcessUsage.h"

#include <gtest/gtest.h>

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

    for (const char* end : {"bye", "kill", "bye", "close", "bye", "bye", "kill", "bye", "close", "bye"})
        runSession(rig, end);
    auto last = ProcessUsage::settled();

    // A session used to keep about 10 sockets, 3 eventfds and 30-50 MiB. The
    // margins allow for a thread pool's idle thread and the heap's slack.
    EXPECT_LE(last.descriptors, first.descriptors + 3) << last.openDescriptors();
    EXPECT_LE(last.threads, first.threads + 3);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer's allocator holds freed memory back; its leak check
    // stands for this one in that build.
    EXPECT_LE(last.residentBytes, first.residentBytes + 40 * 1024 * 1024)
        << "resident " << first.residentBytes / 1048576 << " -> " << last.residentBytes / 1048576 << " MiB";
#endif
}

}  // namespace
}  // namespace korvalinth::session
