#include "support/ControlFloodRoad.h"

#include "platform/x11/BoundedXConnection.h"
#include "support/LinkedHostRoad.h"
#include "support/ProcessUsage.h"
#include "support/RunOnMain.h"

#include <QQuickWindow>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

namespace korvalinth::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

// The fraction is kept: a gap of 16.7 ms gives 16.7, where a cast to whole milliseconds would give
// 16.
double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Whether the X pointer comes to (x, y) within `limit`. Read over xcb, not
// Xlib: XOpenDisplay holds Xlib's process-wide lock while it waits for the
// display to set the connection up, and the session's ximagesrc, which grabs
// the display around each frame it takes, waits for that lock inside its
// grab; the display then answers neither.
bool pointerComesTo(int x, int y, std::chrono::milliseconds limit) {
    x11::BoundedXConnection display("", limit);
    if (!display.connection()) return false;
    return pumpUntil(
        [&] {
            auto* pointer = xcb_query_pointer_reply(
                display.connection(), xcb_query_pointer(display.connection(), display.root()), nullptr);
            const bool there = pointer && pointer->root_x == x && pointer->root_y == y;
            std::free(pointer);
            return there;
        },
        limit);
}

// Measures one phase after another: the window's frame intervals, one
// signalling round trip at a time (a new one `roundTripEvery` after the last
// began), the peak resident memory (the kernel's, restarted for each phase,
// so that a main thread held up cannot miss it).
class HostMeter {
public:
    static constexpr auto roundTripEvery = 200ms;

    HostMeter(QQuickWindow& window, AppEnvironment& env, runtime::MainExecutor main)
        : window_(&window), env_(env), main_(main) {
        // Every frame asks for the next, so the window renders all the time
        // and a gap between frames is time the main thread could not give it.
        // The window signals from its render thread: each frame's call is
        // posted to frameCalls_, which takes the calls not yet made with it
        // when the meter ends (a disconnect would leave them to run on a
        // meter that is gone).
        QObject::connect(&window, &QQuickWindow::frameSwapped, &frameCalls_, [this] {
            const auto now = Clock::now();
            if (phase_ && lastFrame_) phase_->frameIntervalsMs.push_back(millisecondsBetween(*lastFrame_, now));
            lastFrame_ = now;
            if (window_) window_->update();
        }, Qt::QueuedConnection);
        window.update();
    }

    // Measures into `phase` until `done` holds or `limit` passes.
    void measure(ControlFloodPhase& phase, const std::function<bool()>& done, std::chrono::milliseconds limit) {
        phase_ = &phase;
        lastFrame_.reset();
        ProcessUsage::restartResidentPeak();
        const auto started = Clock::now();
        pumpUntil(
            [&] {
                sample();
                return done();
            },
            limit);
        // The round trip under way still belongs to this phase.
        pumpUntil([&] {
            sample(false);
            return !roundTrip_;
        }, 10s);
        phase.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        phase.residentPeakBytes = ProcessUsage::residentPeakBytes();
        phase_ = nullptr;
    }

private:
    void sample(bool startRoundTrips = true) {
        const auto now = Clock::now();
        if (roundTrip_ && roundTrip_->done) {
            const bool answered = !roundTrip_->error && roundTrip_->value->status == signalling::AckStatus::success;
            if (answered) phase_->roundTripsMs.push_back(millisecondsBetween(roundTripStarted_, now));
            else ++phase_->roundTripsFailed;
            roundTrip_.reset();
        }
        if (roundTrip_ || !startRoundTrips || now - roundTripStarted_ < roundTripEvery) return;
        auto deviceId = env_.identity.deviceId().value_or("");
        auto accessCode = env_.identity.accessCode().value_or("");
        roundTripStarted_ = now;
        auto ask = [&signal = env_.signal, deviceId, accessCode]() -> awaitable<signalling::SocketAck> {
            co_return co_await signal.updateAccessCode(deviceId, accessCode);
        };
        roundTrip_ = spawnNow(main_, std::move(ask));
    }

    QPointer<QQuickWindow> window_;
    AppEnvironment& env_;
    runtime::MainExecutor main_;
    ControlFloodPhase* phase_ = nullptr;
    std::optional<Clock::time_point> lastFrame_;
    std::shared_ptr<Outcome<signalling::SocketAck>> roundTrip_;
    Clock::time_point roundTripStarted_{};
    QObject frameCalls_;  // last: it goes first, before what its calls touch
};

void floodLinkedHost(const ControlFloodPlan& plan, LinkedHost& host, ControlFloodFigures& figures) {
    auto& env = host.app.environment();
    auto& controller = host.controller;
    // From here on the window renders all the time; not while the floating
    // window comes up for the session.
    HostMeter meter(host.mainWindow, env, host.runtime.main());
    figures.residentIdleBytes = ProcessUsage::settled(1s).residentBytes;
    meter.measure(figures.idle, [] { return false; }, plan.idle);

    const auto from = controller.events().size();
    controller.command({{"cmd", "flood"}, {"largeMessages", plan.largeMessages}, {"smallMessages", plan.smallMessages}},
                       0s);
    std::optional<WholeRoadController::Event> flooded;
    auto isFloodReport = [](const auto& e) { return e.at("cmd") == "flood"; };
    if (!controller.waitFor("flooding", 20s, from)) {
        figures.failure = "the flood did not start";
        return;
    }
    auto floodReported = [&] { return (flooded = controller.waitFor("done", 0s, from, isFloodReport)).has_value(); };
    meter.measure(figures.flood, floodReported, 120s);
    if (!flooded) {
        figures.failure = "the flood did not end";
        return;
    }
    figures.floodReport = *flooded;
    figures.lastMoveInjected = pointerComesTo(1500, 900, 10s);

    meter.measure(figures.after, [] { return false; }, plan.after);
    figures.residentAfterBytes = ProcessUsage::settled(1s).residentBytes;
    auto bye = controller.command({{"cmd", "bye"}});
    figures.sessionEndedOnBye =
        bye && bye->at("ok").as_bool() && pumpUntil([&] { return !env.room.currentRoomId(); }, 10s);
}

}  // namespace

ControlFloodFigures floodTheHost(const ControlFloodPlan& plan) {
    ControlFloodFigures figures;
    const auto failure = withLinkedHost([&](LinkedHost& host) { floodLinkedHost(plan, host, figures); });
    if (!failure.empty()) figures.failure = failure;
    return figures;
}

// Takes the nearest rank without interpolation, on a sorted copy. For 20 values and 0.95 the index
// is 0.95 * 19 + 0.5 = 18.55, cut to 18, the second largest; 1.0 gives 19, the largest.
double quantile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = std::size_t(fraction * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace korvalinth::testing
