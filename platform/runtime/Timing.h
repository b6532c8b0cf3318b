#pragma once

#include "platform/runtime/Asio.h"
#include "platform/runtime/Serial.h"

#include <chrono>
#include <stdexcept>

namespace korvalinth::runtime {

class TimeoutError : public std::runtime_error {
public:
    TimeoutError() : std::runtime_error("the operation timed out") {}
};

// Waits `duration` on a monotonic clock on the caller's executor. Cancellation
// ends the wait with operation_aborted.
inline awaitable<void> sleepFor(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_awaitable);
}

namespace detail {
// After the race: `f`'s failure, or TimeoutError when the timer expired before
// `f` ended. A timer that was cancelled (the caller itself cancelled) did not win.
inline void rethrowRaceFailure(std::size_t first, const std::exception_ptr& error,
                               const boost::system::error_code& timerError) {
    if (!error) return;
    if (first == 1 && !timerError) throw TimeoutError();
    std::rethrow_exception(error);
}
}  // namespace detail

// Races the coroutine made by `f` against a timer on the caller's executor. The
// first to finish wins and the other is cancelled; a failure of `f` is rethrown
// at once, and the timer winning throws TimeoutError. When the timer fires just
// as `f` finishes, `f`'s result still wins: what it took (a stream's item, say)
// is handed over, never dropped with a TimeoutError.
template <class F, class T = AwaitedType<F>>
awaitable<T> withTimeout(std::chrono::steady_clock::duration limit, F f) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(f), asio::deferred),
                                                         timer.async_wait(asio::deferred));
    if constexpr (std::is_void_v<T>) {
        auto [order, error, timerError] =
            co_await group.async_wait(asio::experimental::wait_for_one(), use_awaitable);
        detail::rethrowRaceFailure(order[0], error, timerError);
    } else {
        auto [order, error, value, timerError] =
            co_await group.async_wait(asio::experimental::wait_for_one(), use_awaitable);
        detail::rethrowRaceFailure(order[0], error, timerError);
        co_return std::move(value);
    }
}

}  // namespace korvalinth::runtime
