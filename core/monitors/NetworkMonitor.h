#pragma once

#include "core/monitors/Broadcaster.h"
#include "platform/netlink/PathMonitor.h"
#include "platform/runtime/Serial.h"

#include <memory>

namespace korvalinth {

// Whether the machine has a usable network path, as a stream that any number
// of subscribers read. A serialized object; there is no stop.
class NetworkMonitor {
public:
    // Over rtnetlink, in the calling thread's network namespace.
    explicit NetworkMonitor(const asio::any_io_executor& pool);
    NetworkMonitor(const asio::any_io_executor& pool, std::unique_ptr<platform::PathMonitor> pathMonitor);
    ~NetworkMonitor();

    // Starts the path monitor; a later call does nothing.
    awaitable<void> start();

    // A new stream of online (true) / offline (false): first the current
    // value, then every change, in order.
    awaitable<Subscription<bool>> onlineStream();

private:
    struct State;

    runtime::SerialExecutor serial_;
    std::shared_ptr<State> state_;
    std::unique_ptr<platform::PathMonitor> pathMonitor_;
};

}  // namespace korvalinth
