// The main of benchmarks that need no event loop.
#include "BenchmarkRun.h"

int main(int argc, char** argv) { return korvalinth::bench::runBenchmarks(argc, argv); }
