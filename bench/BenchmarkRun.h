#pragma once

// How the Google Benchmark programs here run. KORVALINTH_BENCH_SMOKE=1 asks
// for the smoke pass of tools/bench-smoke: each benchmark once, for one
// iteration, to show that it still runs; its figures mean nothing then.

#include <benchmark/benchmark.h>

namespace korvalinth::bench {

bool smokeRun();

// `iterations`, or 1 in the smoke pass.
int iterations(int wanted);

// Runs the benchmarks that the arguments select and returns the program's
// exit status: 1 when one ended with an error (SkipWithError) or none ran,
// which Google Benchmark on its own reports as success.
int runBenchmarks(int argc, char** argv);

}  // namespace korvalinth::bench
