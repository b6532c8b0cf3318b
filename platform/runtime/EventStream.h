/*
 * Hands items from `push` to `next` through a State that all copies share under one mutex. If a
 * reader is parked, an item goes straight to it; otherwise it is queued. A reader parks only when
 * the queue is empty and the stream unfinished, so a direct handover never overtakes a queued
 * item. Whoever takes the waiter out under the lock, be it `push`, `finish`, a cancellation or
 * `dropReader`, is the only one to settle it.
 */
#pragma once

#include "platform/runtime/Asio.h"

#include <boost/system/system_error.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace korvalinth::runtime {

// An unbounded stream: many writers, one reader. Items pushed before `finish`
// are all delivered, then `next` yields nothing. The end handler runs once, when
// the stream finishes. Copies share one stream.
template <class T>
class EventStream {
public:
    EventStream() : state_(std::make_shared<State>()) {}

    void push(T item) const {
        Waiter waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return;
            if (!state_->waiter) {
                state_->items.push_back(std::move(item));
                return;
            }
            waiter = state_->takeWaiter();
        }
        waiter.complete(nullptr, std::move(item));
    }

    // Only the first call gets past the flag. The end handler is moved out and run without the
    // lock, so it may use the stream itself. A parked reader implies an empty queue, so waking it
    // with nothing loses no item.
    void finish() const {
        Waiter waiter;
        std::function<void()> onEnd;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return;
            state_->finished = true;
            onEnd = std::move(state_->onEnd);
            if (state_->waiter) waiter = state_->takeWaiter();
        }
        if (waiter) waiter.complete(nullptr, std::nullopt);
        if (onEnd) onEnd();
    }

    // Runs `handler` once when the stream finishes (at once if it already has).
    void setOnEnd(std::function<void()> handler) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->finished) {
                state_->onEnd = std::move(handler);
                return;
            }
        }
        handler();
    }

    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    // The next item, or nothing once the stream has finished and is drained.
    // Resumes on the reader's executor; cancellation throws operation_aborted.
    awaitable<std::optional<T>> next() const {
        // The pointer is weak because the parked handler, which owns this coroutine's frame, is
        // stored in the state; a strong one would form a cycle that keeps both alive.
        return asio::async_initiate<decltype(use_awaitable), Signature>(
            [weak = std::weak_ptr<State>(state_)](auto handler) {
                auto executor = asio::any_io_executor(asio::get_associated_executor(handler));
                auto state = weak.lock();
                std::unique_lock lock(state->mutex);
                // Queued items go first even after the finish: with two left, the next two calls
                // return them and the third returns nothing.
                if (!state->items.empty() || state->finished) {
                    std::optional<T> item;
                    if (!state->items.empty()) {
                        item = std::move(state->items.front());
                        state->items.pop_front();
                    }
                    lock.unlock();
                    // Posted, not called, since a handler must not run inside the function that
                    // starts the operation.
                    asio::post(executor, [handler = std::move(handler), item = std::move(item)]() mutable {
                        std::move(handler)(nullptr, std::move(item));
                    });
                    return;
                }
                // There is room for one parked reader, so `next` must not be called while another
                // call is pending.
                state->waiter.emplace(std::move(handler));
                state->waiterExecutor.emplace(std::move(executor));
                auto slot = state->waiter->get_cancellation_slot();
                if (slot.is_connected()) {
                    slot.assign([weak](asio::cancellation_type) {
                        auto state = weak.lock();
                        if (!state) return;
                        Waiter waiter;
                        {
                            std::lock_guard lock(state->mutex);
                            // An item or the finish got there first; the reader is already being
                            // resumed and must not be completed twice.
                            if (!state->waiter) return;
                            waiter = state->takeWaiter();
                        }
                        waiter.complete(std::make_exception_ptr(boost::system::system_error(
                                            asio::error::operation_aborted)),
                                        std::nullopt);
                    });
                }
            },
            use_awaitable);
    }

    // At shutdown: destroys a parked reader without resuming it.
    void dropReader() const {
        // Declared before the lock so that it is destroyed after the unlock: destroying the
        // handler destroys the reader's coroutine frame, whose locals may use this stream.
        Waiter waiter;
        std::lock_guard lock(state_->mutex);
        if (state_->waiter) waiter = state_->takeWaiter();
    }

private:
    using Signature = void(std::exception_ptr, std::optional<T>);
    using Handler = asio::any_completion_handler<Signature>;

    // A parked reader taken out of the state, completed outside the lock.
    struct Waiter {
        std::optional<Handler> handler;
        std::optional<asio::any_io_executor> executor;
        explicit operator bool() const { return handler.has_value(); }
        // Needs a waiter that holds a handler. Posting to the reader's executor keeps its code
        // from running inside the call to `push` or `finish`.
        void complete(std::exception_ptr error, std::optional<T> item) {
            asio::post(*executor, [h = std::move(*handler), error, item = std::move(item)]() mutable {
                std::move(h)(error, std::move(item));
            });
            handler.reset();
        }
    };

    struct State {
        std::mutex mutex;
        std::deque<T> items;
        bool finished = false;
        std::function<void()> onEnd;
        std::optional<Handler> waiter;
        std::optional<asio::any_io_executor> waiterExecutor;

        // The caller holds the mutex and has checked that `waiter` is set.
        Waiter takeWaiter() {
            Waiter taken;
            taken.handler.emplace(std::move(*waiter));
            taken.executor.emplace(std::move(*waiterExecutor));
            waiter.reset();
            waiterExecutor.reset();
            return taken;
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace korvalinth::runtime
