#pragma once

#include "platform/runtime/IoPool.h"
#include "platform/runtime/MainExecutor.h"

#include <algorithm>
#include <thread>

namespace korvalinth::runtime {

// The I/O pool and the main-thread executor that every service is built on.
// `stop` (or destruction) comes before the services are destroyed.
class Runtime {
public:
    explicit Runtime(std::size_t threads = std::max(2u, std::thread::hardware_concurrency() / 2))
        : pool_(threads) {}
    ~Runtime() { stop(); }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor pool() noexcept { return pool_.get_executor(); }
    MainExecutor main() noexcept { return MainExecutor(pool_); }

    // Ends all asynchronous work: nothing queued runs afterwards. Idempotent.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        pool_.stopAndDrain();
        dropPendingMainThreadJobs();
    }

private:
    IoPool pool_;
    bool stopped_ = false;
};

}  // namespace korvalinth::runtime
