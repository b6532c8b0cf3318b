#pragma once

// Drives coroutines from a test body: runs one on the main executor and pumps
// Qt's event loop until it finishes, with a bounded wait.

#include "platform/runtime/Runtime.h"
#include "platform/runtime/Serial.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace korvalinth::testing {

class RunTimedOut : public std::runtime_error {
public:
    RunTimedOut() : std::runtime_error("the coroutine did not finish in time") {}
};

// Runs `f` (a callable returning awaitable<T>) on the main thread and returns
// its result, rethrowing its exception. Throws RunTimedOut after `limit`.
template <class F, class T = runtime::AwaitedType<F>>
T runOnMain(runtime::Runtime& rt, F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    auto finish = [&](std::exception_ptr e, auto&&... value) {
        error = e;
        if constexpr (sizeof...(value) > 0) result.emplace(std::move(value)...);
        done = true;
        loop.quit();
    };
    asio::co_spawn(rt.main(), std::move(f), finish);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    if (!done) loop.exec();
    if (!done) throw RunTimedOut();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The outcome of work started at once by spawnNow.
template <class T>
struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

// Starts `f` on `ex` now (co_spawn with use_awaitable would wait until awaited);
// pump the event loop until `done`.
template <class Executor, class F, class T = runtime::AwaitedType<F>>
std::shared_ptr<Outcome<T>> spawnNow(const Executor& ex, F f) {
    auto outcome = std::make_shared<Outcome<T>>();
    asio::co_spawn(ex, std::move(f), [outcome](std::exception_ptr e, auto&&... value) {
        outcome->error = e;
        if constexpr (sizeof...(value) > 0) outcome->value.emplace(std::move(value)...);
        outcome->done = true;
    });
    return outcome;
}

// Pumps Qt's event loop until `condition` holds or `limit` passes.
template <class Condition>
bool pumpUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

}  // namespace korvalinth::testing
