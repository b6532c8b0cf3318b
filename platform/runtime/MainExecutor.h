#pragma once

#include "platform/runtime/Asio.h"
#include "platform/runtime/IoPool.h"

#include <memory>

namespace korvalinth::runtime {

// One unit of work posted to the main thread.
class MainJob {
public:
    virtual ~MainJob() = default;
    virtual void run() = 0;
};

// Posts `job` to Qt's GUI thread, behind everything posted before it. Dropped
// when no QCoreApplication exists. Callable from any thread.
void postToMainThread(std::unique_ptr<MainJob> job);

template <class F>
void postToMainThread(F f) {
    struct Job final : MainJob {
        explicit Job(F&& fn) : fn(std::move(fn)) {}
        void run() override { fn(); }
        F fn;
    };
    postToMainThread(std::unique_ptr<MainJob>(new Job(std::move(f))));
}

// Destroys main-thread work that has not run yet (at quit).
void dropPendingMainThreadJobs();

// An Asio executor whose work runs on the main thread, in posting order. Timers
// created on it run on the I/O pool's reactor and complete on the main thread.
// Once the pool has stopped, work given to it is dropped: what is destroyed
// at quit (a kept task's cancellation, say) must not run after its services.
class MainExecutor {
public:
    explicit MainExecutor(IoPool& pool) noexcept : pool_(&pool) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    MainExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F f) const {
        if (pool_->isStopped()) return;
        postToMainThread(std::move(f));
    }

    bool operator==(const MainExecutor&) const noexcept = default;

private:
    IoPool* pool_;
};

}  // namespace korvalinth::runtime
