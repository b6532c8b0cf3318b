// Control message in, X event out: how long from handing RemoteControl a
// message to the event reaching an X client, through the real XTest injector.
// Run under the test environment: tools/in-test-env build/bench/remote_control_latency

#include "BenchmarkRun.h"
#include "session/control/RemoteControl.h"

#include "platform/clipboard/Clipboard.h"
#include "platform/display/XRandrDisplayLayout.h"
#include "platform/input/X11InputInjector.h"
#include "support/XEventRecorder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace korvalinth;
using Kind = testing::XInputEvent::Kind;

struct Desk {
    display::XRandrDisplayLayout layout;
    input::X11InputInjector injector{layout};
    clipboard::MemoryClipboard clipboard;
    session::RemoteControl control{AppLogger::shared(), injector, layout, clipboard};
    testing::XEventRecorder recorder;
};

Desk& desk() {
    static Desk d;
    return d;
}

void reportPercentiles(benchmark::State& state, std::vector<double> micros) {
    if (micros.empty() || state.error_occurred()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Sends `message` and waits for the first recorded event that `arrived`
// accepts: the time it took, or nothing when no such event came within a second.
template <class Arrived>
std::optional<double> measure(const std::string& message, Arrived arrived) {
    Desk& d = desk();
    d.recorder.clear();
    const auto start = std::chrono::steady_clock::now();
    d.control.handleControlMessage(message, false);
    if (!d.recorder.waitUntil(
            [&] { return std::any_of(d.recorder.events().begin(), d.recorder.events().end(), arrived); },
            std::chrono::seconds(1)))
        return std::nullopt;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Adds a sample, or ends the run with an error when the event never arrived.
bool record(benchmark::State& state, std::vector<double>& samples, std::optional<double> sample,
            const std::string& message) {
    if (sample) {
        samples.push_back(*sample);
        return true;
    }
    state.SkipWithError(("no X event within a second of " + message).c_str());
    return false;
}

void BM_MouseMoveToMotionNotify(benchmark::State& state) {
    std::vector<double> samples;
    std::int64_t seq = 0;
    for (auto _ : state) {
        const int x = 100 + static_cast<int>(seq % 1000);
        const std::string message = R"({"v":2,"type":"mouseMove","x":)" + std::to_string(x) + R"(,"y":500,"seq":)" +
                                    std::to_string(seq++) + "}";
        if (!record(state, samples, measure(message, [x](const auto& e) { return e.kind == Kind::motion && e.x == x; }),
                    message))
            break;
    }
    reportPercentiles(state, std::move(samples));
}

void BM_KeyToKeyEvent(benchmark::State& state) {
    desk().control.handleControlMessage(R"({"v":2,"type":"mode","input":"raw"})", false);
    std::vector<double> samples;
    bool down = true;
    for (auto _ : state) {
        const std::string message = std::string(R"({"v":2,"type":")") + (down ? "keyDown" : "keyUp") +
                                    R"(","code":"KeyA","key":"a"})";
        const Kind expected = down ? Kind::keyPress : Kind::keyRelease;
        if (!record(state, samples,
                    measure(message, [expected](const auto& e) { return e.kind == expected && e.detail == 38; }), message))
            break;
        down = !down;
    }
    desk().control.releaseAll();
    reportPercentiles(state, std::move(samples));
}

BENCHMARK(BM_MouseMoveToMotionNotify)->Iterations(bench::iterations(2000))->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyToKeyEvent)->Iterations(bench::iterations(2000))->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
