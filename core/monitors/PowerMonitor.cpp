/*
 * Passes sleep and wake events from a source that lives on the main thread to subscribers whose
 * table lives on a strand. Starting hops between the two: stop the source on the main thread, end
 * the existing streams, then start the source on the main thread again. Subscribe after start has
 * completed, because even the first start ends streams taken earlier.
 */
#include "core/monitors/PowerMonitor.h"

#include "core/logging/AppLogger.h"
#include "platform/power/LogindSleepWakeSource.h"

#include <atomic>

namespace korvalinth {

struct PowerMonitor::State {
    explicit State(const runtime::SerialExecutor::Strand& strand)
        : subscribers(std::make_shared<Broadcaster<Event>>(strand)) {}

    std::shared_ptr<Broadcaster<Event>> subscribers;
    // Kept in State, so restarts share it and the warning appears once per monitor. Atomic because
    // it is checked in the source's callback, outside the strand.
    std::atomic<bool> unavailabilityLogged = false;
};

PowerMonitor::PowerMonitor(const asio::any_io_executor& pool, runtime::MainExecutor main)
    : PowerMonitor(pool, main, std::make_unique<platform::LogindSleepWakeSource>()) {}

PowerMonitor::PowerMonitor(const asio::any_io_executor& pool, runtime::MainExecutor main,
                           std::unique_ptr<platform::SleepWakeSource> source)
    : serial_(pool),
      main_(main),
      state_(std::make_shared<State>(serial_.executor())),
      source_(std::move(source)) {}

PowerMonitor::~PowerMonitor() = default;

awaitable<void> PowerMonitor::start() {
    return serial_.run([this]() -> awaitable<void> {
        co_await stop();
        co_await runtime::runOn(main_, [this]() -> awaitable<void> {
            // The callback holds State weakly and the strand by value, so it needs nothing from
            // the monitor itself and an event that comes too late is dropped.
            auto onEvent = [weak = std::weak_ptr<State>(state_), strand = serial_.executor()](Event event) {
                asio::post(strand, [weak, event] {
                    if (auto state = weak.lock()) state->subscribers->send(event);
                });
            };
            auto onUnavailable = [weak = std::weak_ptr<State>(state_)](const std::string& reason) {
                auto state = weak.lock();
                // exchange returns the previous value: the first caller gets false and logs, later
                // ones get true and return.
                if (!state || state->unavailabilityLogged.exchange(true)) return;
                AppLogger::shared().warning("PowerMonitor: sleep and wake are not observed: " + reason,
                                            AppLogger::Category::system);
            };
            source_->start(std::move(onEvent), std::move(onUnavailable));
            co_return;
        });
    });
}

awaitable<void> PowerMonitor::stop() {
    co_await runtime::runOn(main_, [this]() -> awaitable<void> {
        source_->stop();
        co_return;
    });
    // The source is stopped first, so it is no longer feeding the streams while they are ended.
    state_->subscribers->finishAll();
}

awaitable<Subscription<PowerMonitor::Event>> PowerMonitor::events() {
    // No first value is given, unlike the online stream: an event has no current state to replay.
    return serial_.run([this]() -> awaitable<Subscription<Event>> { co_return state_->subscribers->subscribe(); });
}

}  // namespace korvalinth
