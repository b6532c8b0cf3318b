/*
 * Holds the handler between `start` and `stop` and calls it directly from `deliver`; outside that
 * span events are dropped. The start count survives `stop`, so restarts can be counted, and the
 * unavailable handler is ignored.
 */
#pragma once

#include "platform/power/SleepWakeSource.h"

namespace korvalinth::platform {

// Test double: reports what the test delivers while started.
class ManualSleepWakeSource final : public SleepWakeSource {
public:
    void start(EventHandler onEvent, UnavailableHandler) override {
        ++startCount_;
        onEvent_ = std::move(onEvent);
    }
    void stop() override { onEvent_ = nullptr; }

    void deliver(SleepWakeEvent event) const {
        if (onEvent_) onEvent_(event);
    }
    bool isStarted() const noexcept { return static_cast<bool>(onEvent_); }
    int startCount() const noexcept { return startCount_; }

private:
    EventHandler onEvent_;
    int startCount_ = 0;
};

}  // namespace korvalinth::platform
