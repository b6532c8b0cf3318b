#pragma once

#include "core/monitors/Broadcaster.h"
#include "platform/power/SleepWakeSource.h"
#include "platform/runtime/MainExecutor.h"
#include "platform/runtime/Serial.h"

#include <memory>

namespace korvalinth {

// The system's sleep and wake events as streams that any number of
// subscribers read. A serialized object. Constructed on the main thread.
class PowerMonitor {
public:
    using Event = platform::SleepWakeEvent;

    // Over logind on the system bus.
    PowerMonitor(const asio::any_io_executor& pool, runtime::MainExecutor main);
    PowerMonitor(const asio::any_io_executor& pool, runtime::MainExecutor main,
                 std::unique_ptr<platform::SleepWakeSource> source);
    ~PowerMonitor();

    // Begins observing; a restart first stops, which ends every stream handed
    // out before it.
    awaitable<void> start();

    // A new stream of the events that happen after this call.
    awaitable<Subscription<Event>> events();

private:
    struct State;

    awaitable<void> stop();

    runtime::SerialExecutor serial_;
    runtime::MainExecutor main_;
    std::shared_ptr<State> state_;
    std::unique_ptr<platform::SleepWakeSource> source_;  // used on the main thread only
};

}  // namespace korvalinth
