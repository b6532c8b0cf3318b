#pragma once

#include <functional>
#include <string>

namespace korvalinth::platform {

enum class SleepWakeEvent { willSleep, didWake };

// The system's sleep and wake notifications. Main thread only: start, stop
// and every report. After `stop` nothing more is reported until the next
// `start`; a second `start` without `stop` is not allowed.
class SleepWakeSource {
public:
    using EventHandler = std::function<void(SleepWakeEvent)>;
    // Says, once per start, why no events can come (no system bus, no logind).
    using UnavailableHandler = std::function<void(const std::string& reason)>;

    virtual ~SleepWakeSource() = default;
    virtual void start(EventHandler onEvent, UnavailableHandler onUnavailable) = 0;
    virtual void stop() = 0;
};

}  // namespace korvalinth::platform
