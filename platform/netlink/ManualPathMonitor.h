#pragma once

#include "platform/netlink/PathMonitor.h"

namespace korvalinth::platform {

// Test double: reports exactly what the test delivers, on the caller's thread.
class ManualPathMonitor final : public PathMonitor {
public:
    void start(UpdateHandler onUpdate) override {
        ++startCount_;
        onUpdate_ = std::move(onUpdate);
    }

    // Reports one path, when started.
    void deliver(bool satisfied) const {
        if (onUpdate_) onUpdate_(satisfied);
    }

    int startCount() const noexcept { return startCount_; }

private:
    UpdateHandler onUpdate_;
    int startCount_ = 0;
};

}  // namespace korvalinth::platform
