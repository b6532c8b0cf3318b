#pragma once

#include "platform/runtime/Asio.h"

#include <atomic>

namespace korvalinth::runtime {

// The shared I/O thread pool on which every serialized object and timer runs.
class IoPool : public asio::thread_pool {
public:
    explicit IoPool(std::size_t threads) : asio::thread_pool(threads) {}

    // Stops the threads, then destroys every handler still queued, suspended
    // coroutine frames included. Services are destroyed only after this.
    void stopAndDrain() {
        stopped_ = true;
        stop();
        join();
        shutdown();
    }

    bool isStopped() const noexcept { return stopped_; }

private:
    std::atomic<bool> stopped_{false};
};

}  // namespace korvalinth::runtime
