#pragma once

#include <functional>

namespace korvalinth::platform {

// The system's network path monitor. Once started it reports whether a usable
// path exists: first the current state, then again after every change of the
// interfaces, addresses or routes (the same state may be reported repeatedly).
// Reports come in order, on the monitor's own serial queue, until the monitor
// is destroyed.
class PathMonitor {
public:
    using UpdateHandler = std::function<void(bool satisfied)>;

    virtual ~PathMonitor() = default;
    virtual void start(UpdateHandler onUpdate) = 0;
};

}  // namespace korvalinth::platform
