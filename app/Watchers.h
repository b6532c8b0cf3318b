#pragma once

// The two watchers that live as long as the application: they reconnect
// signalling after the network comes back and after the system wakes.

#include "platform/power/SleepWakeSource.h"
#include "platform/runtime/Timing.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace korvalinth {

using Reconnect = std::function<awaitable<void>(std::string reason)>;

// Reconnects once for each change from offline to online; the first value
// never does. Values arriving during a reconnect are handled after it, in order.
template <class OnlineStream>
awaitable<void> watchNetworkRestore(OnlineStream online, Reconnect reconnect) {
    std::optional<bool> previous;
    while (auto value = co_await online.next()) {
        if (*value && previous == false) co_await reconnect("network restored");
        previous = *value;
    }
}

using Wait = std::function<awaitable<void>(std::chrono::steady_clock::duration)>;

// On each wake: waits two seconds, then reconnects; the next event is read only
// after that reconnect. A cancelled wait still reconnects.
template <class EventStream>
awaitable<void> watchSystemWake(EventStream events, Reconnect reconnect, Wait wait = runtime::sleepFor) {
    while (auto event = co_await events.next()) {
        if (*event != platform::SleepWakeEvent::didWake) continue;
        try {
            co_await wait(std::chrono::seconds(2));
        } catch (const boost::system::system_error&) {
        }
        co_await reconnect("system woke up");
    }
}

}  // namespace korvalinth
