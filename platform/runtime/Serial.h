#pragma once

#include "platform/runtime/Asio.h"

#include <memory>
#include <type_traits>

namespace korvalinth::runtime {

template <class F>
using AwaitedType = typename std::invoke_result_t<F&>::value_type;

// Emits `type` on `signal`, whose slot a co_spawn onto `ex` is bound to; call
// it on `ex`. Asio's co_spawn passes the cancellation on through `ex` with a
// plain pointer into the signal's handler, and an executor that never runs work
// inline (the main thread's) runs that later: the signal is kept until then
// (`ex` runs its work in order).
template <class Executor>
void emitCancellation(const Executor& ex, std::shared_ptr<asio::cancellation_signal> signal,
                      asio::cancellation_type type) {
    signal->emit(type);
    asio::post(ex, [signal = std::move(signal)] {});
}

// g++ 12 destroys the temporaries of a co_await full-expression twice: a lambda
// that captures anything with a destructor must be a named local, moved into
// the call, never a temporary written inside `co_await runOn(..., [..]{..})`.
//
// Runs the coroutine made by `f` on `ex` and resumes the caller on its own
// executor, with the caller's exceptions and cancellation carried across.
// `f` must be a callable (not an already-invoked coroutine), so its captures
// live as long as the work. Cancellation is forwarded through a signal emitted
// on `ex` itself, which keeps it from racing the work's completion.
template <class Executor, class F, class T = AwaitedType<F>>
awaitable<T> runOn(Executor ex, F f) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto state = co_await asio::this_coro::cancellation_state;
    if (auto slot = state.slot(); slot.is_connected()) {
        slot.assign([signal, ex](asio::cancellation_type type) {
            asio::post(ex, [signal, ex, type] { emitCancellation(ex, signal, type); });
        });
    }
    co_return co_await asio::co_spawn(ex, std::move(f),
                                      asio::bind_cancellation_slot(signal->slot(), use_awaitable));
}

// The serial executor of a serialized object: one body runs at a time, and
// further calls may run while a body waits on something else.
class SerialExecutor {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    explicit SerialExecutor(const asio::any_io_executor& pool) : strand_(asio::make_strand(pool)) {}

    template <class F>
    auto run(F f) const {
        return runOn(strand_, std::move(f));
    }

    const Strand& executor() const noexcept { return strand_; }

private:
    Strand strand_;
};

}  // namespace korvalinth::runtime
