// Delay from a controller's input event in the browser to the X event it
// becomes: headless Chromium dispatches pointer moves and key presses to the
// controller page (tests/e2e/whole-road-controller.mjs), which sends them as
// the controller does; the whole host (tests/support/LinkedHostRoad.h) injects
// them, and an X client over the display notes when it reads each. The page
// stamps an event with its own time stamp (the input's time, which includes
// the browser's wait for the next animation frame); both ends read this
// machine's wall clock. Prints p50, p99 and the maximum, for moves, for keys
// and for both, from the event's time stamp and from the moment the page
// handled it (the part that the browser's own scheduling does not add).
// Run under tools/in-test-env.
//   input_delay_bench [moves [keys [gapMs]]]

#include "support/LinkedHostRoad.h"
#include "support/XEventRecorder.h"

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using namespace korvalinth::testing;
using namespace std::chrono_literals;
namespace json = boost::json;

double quantileOf(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(fraction * double(values.size() - 1) + 0.5))];
}

void print(const char* name, const std::vector<double>& delays, std::size_t sent) {
    std::printf("%-6s %5zu of %5zu arrived  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms\n", name, delays.size(), sent,
                quantileOf(delays, 0.5), quantileOf(delays, 0.99), quantileOf(delays, 1));
}

// Distinct host pixels, each a fair step from the one before.
json::array pointerPath(int moves) {
    json::array points;
    for (int i = 0; i < moves; ++i) points.push_back(json::object{{"x", 100 + (i * 37) % 1700}, {"y", 100 + (i * 53) % 850}});
    return points;
}

double millisecondsSince1970(std::chrono::system_clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

struct Delays {
    std::vector<double> moves, keys;                // from the event's time stamp
    std::vector<double> movesHandled, keysHandled;  // from the page's handling
};

// Pairs the page's stamps, in order, with the X events in order: a move with
// the next motion to its pixel (one pixel either way for the scaling), a key
// press with the next key press.
Delays pair(const json::array& stamps, const json::array& points, const std::vector<XInputEvent>& events) {
    Delays delays;
    std::size_t nextMove = 0, nextMotion = 0, nextPress = 0;
    auto at = [&](std::size_t from, auto accepts) {
        while (from < events.size() && !accepts(events[from])) ++from;
        return from;
    };
    for (const auto& value : stamps) {
        const auto& stamp = value.as_object();
        const double time = stamp.at("t").to_number<double>();
        const double handled = stamp.at("handled").to_number<double>();
        if (stamp.at("type") == "pointermove") {
            if (nextMove >= points.size()) continue;
            const auto& point = points[nextMove++].as_object();
            const int x = int(point.at("x").as_int64()), y = int(point.at("y").as_int64());
            const auto found = at(nextMotion, [&](const XInputEvent& e) {
                return e.kind == XInputEvent::Kind::motion && std::abs(e.x - x) <= 1 && std::abs(e.y - y) <= 1;
            });
            if (found == events.size()) continue;
            delays.moves.push_back(millisecondsSince1970(events[found].read) - time);
            delays.movesHandled.push_back(millisecondsSince1970(events[found].read) - handled);
            nextMotion = found + 1;
        } else {
            const auto found = at(nextPress, [](const XInputEvent& e) { return e.kind == XInputEvent::Kind::keyPress; });
            if (found == events.size()) continue;
            delays.keys.push_back(millisecondsSince1970(events[found].read) - time);
            delays.keysHandled.push_back(millisecondsSince1970(events[found].read) - handled);
            nextPress = found + 1;
        }
    }
    return delays;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const int moves = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int keys = argc > 2 ? std::atoi(argv[2]) : 500;
    const int gapMs = argc > 3 ? std::atoi(argv[3]) : 5;

    Delays delays;
    std::string error;
    const auto failure = withLinkedHost([&](LinkedHost& host) {
        // Made once the main window is up: it lies over it and holds the keyboard.
        XEventRecorder recorder;
        std::atomic<bool> driving{true};
        std::thread reading([&] {
            while (driving) recorder.collectFor(50ms);
        });
        const auto points = pointerPath(moves);
        const auto report = host.controller.command(
            {{"cmd", "inputDelay"}, {"points", points}, {"keys", keys}, {"gapMs", gapMs}}, 300s);
        driving = false;
        reading.join();
        if (!report || !report->at("ok").as_bool()) {
            error = "the controller did not drive: " + (report ? json::serialize(*report) : std::string("no answer"));
            return;
        }
        delays = pair(report->at("stamps").as_array(), points, recorder.events());
    });
    if (!failure.empty() || !error.empty()) {
        std::fprintf(stderr, "error: %s\n", failure.empty() ? error.c_str() : failure.c_str());
        return 1;
    }
    auto printAll = [&](const char* title, const std::vector<double>& moved, const std::vector<double>& pressed) {
        std::printf("%s, %d ms apart\n", title, gapMs);
        print("moves", moved, std::size_t(moves));
        print("keys", pressed, std::size_t(keys));
        auto all = moved;
        all.insert(all.end(), pressed.begin(), pressed.end());
        print("all", all, std::size_t(moves + keys));
    };
    printAll("browser input event to X event", delays.moves, delays.keys);
    printAll("page's handling of the event to X event", delays.movesHandled, delays.keysHandled);
    return delays.moves.empty() || delays.keys.empty() ? 1 : 0;
}
