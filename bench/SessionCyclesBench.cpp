// What a remote session leaves behind: 50 sessions against headless Chromium
// (link, video, "bye", every fifth one ended by killing the browser instead),
// with the host's open descriptors, threads and resident memory read after
// the first and after the last. Prints the growth per session.
// Run under tools/in-test-env (it needs the namespace, Xvfb and node).
//   session_cycles_bench [sessions]

#include "platform/runtime/ProcessHeap.h"
#include "session/CoordinatorRig.h"
#include "support/ProcessUsage.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using korvalinth::testing::ProcessUsage;

bool runSession(korvalinth::session::testing::CoordinatorRig& rig, const char* end) {
    auto roomId = rig.link();
    auto browser = rig.controller(roomId, json::object{{"move", false}, {"end", end}});
    bool video = false;
    rig.relay(
        *browser,
        [&](const std::string& name, const json::object& report) {
            if (name == "video") video = report.at("ready").as_bool();
        },
        60s);
    bool ended = korvalinth::testing::pumpUntil([&] { return !rig.coordinator->currentRoomId(); }, 40s);
    return video && ended;
}

}  // namespace

int main(int argc, char** argv) {
    korvalinth::runtime::keepHeapArenasFew();  // as the host's main does
    QApplication app(argc, argv);
    int sessions = argc > 1 ? std::atoi(argv[1]) : 50;
    if (sessions < 2) sessions = 2;
    korvalinth::session::testing::CoordinatorRig rig;
    if (!runSession(rig, "bye")) {
        std::fprintf(stderr, "error: the first session did not run\n");
        return 1;
    }
    auto first = ProcessUsage::settled();
    auto started = std::chrono::steady_clock::now();
    for (int i = 2; i <= sessions; ++i) {
        if (!runSession(rig, i % 5 == 0 ? "kill" : "bye")) {
            std::fprintf(stderr, "error: session %d did not run or did not end\n", i);
            return 1;
        }
    }
    auto last = ProcessUsage::settled();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double later = sessions - 1;
    std::printf("sessions: %d (%.1f s each after the first)\n", sessions, seconds / later);
    std::printf("descriptors: %zu after the first, %zu after the last: %+.2f per session\n", first.descriptors,
                last.descriptors, (double(last.descriptors) - double(first.descriptors)) / later);
    std::printf("threads: %zu after the first, %zu after the last: %+.2f per session\n", first.threads, last.threads,
                (double(last.threads) - double(first.threads)) / later);
    std::printf("resident memory: %.1f MiB after the first, %.1f MiB after the last: %+.2f MiB per session\n",
                double(first.residentBytes) / 1048576, double(last.residentBytes) / 1048576,
                (double(last.residentBytes) - double(first.residentBytes)) / 1048576 / later);
    return 0;
}
