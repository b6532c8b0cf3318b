// Costs of the runtime kit's hops: entering a serialized object, a round trip
// through the main thread, and items through an event stream.
#include "platform/runtime/EventStream.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Serial.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <benchmark/benchmark.h>

using namespace korvalinth;

namespace {

// Runs `body` as a coroutine on `ex` and pumps Qt until it is done.
template <class Executor, class F>
void drive(Executor ex, F body) {
    bool done = false;
    // The coroutine keeps the moved body, and what the body captures by reference outlives it,
    // because this function returns only after completion.
    asio::co_spawn(ex, std::move(body), [&](std::exception_ptr) { done = true; });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

void BM_SerialRoundTrip(benchmark::State& state) {
    runtime::Runtime rt(4);
    runtime::SerialExecutor caller(rt.pool());
    runtime::SerialExecutor target(rt.pool());
    for (auto _ : state) {
        drive(caller.executor(), [&]() -> awaitable<void> {
            // A thousand awaited hops, one after the other, share a single `drive`, so the cost of
            // spawning and pumping hardly shows in the figure per hop.
            for (int i = 0; i < 1000; ++i) co_await target.run([]() -> awaitable<void> { co_return; });
        });
    }
    // Counts hops, not iterations: an iteration of 2 ms means 2 us a hop.
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SerialRoundTrip)->Unit(benchmark::kMillisecond);

void BM_StrandToMainToStrand(benchmark::State& state) {
    runtime::Runtime rt(4);
    runtime::SerialExecutor caller(rt.pool());
    for (auto _ : state) {
        drive(caller.executor(), [&]() -> awaitable<void> {
            // Each hop needs the main thread, which is pumping Qt events inside `drive` meanwhile;
            // without that pump the coroutine would not advance.
            for (int i = 0; i < 1000; ++i) co_await runtime::runOn(rt.main(), []() -> awaitable<void> { co_return; });
        });
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_StrandToMainToStrand)->Unit(benchmark::kMillisecond);

void BM_EventStreamThroughput(benchmark::State& state) {
    runtime::Runtime rt(4);
    runtime::SerialExecutor reader(rt.pool());
    for (auto _ : state) {
        runtime::EventStream<int> stream;
        std::thread writer([&] {
            for (int i = 0; i < 10000; ++i) stream.push(i);
            // Ends the reader's loop below; without it the reader would wait for another item and
            // `drive` would not return.
            stream.finish();
        });
        drive(reader.executor(), [&]() -> awaitable<void> {
            while (co_await stream.next()) {
            }
        });
        // Must come before the scope ends: the writer uses `stream` by reference, and destroying a
        // joinable std::thread terminates the process.
        writer.join();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_EventStreamThroughput)->Unit(benchmark::kMillisecond);

}  // namespace
