#include "BenchmarkRun.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace korvalinth::bench {
namespace {

// The console's report, counting the runs and those that ended with an error.
class CountingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            ++runs_;
            if (run.error_occurred) {
                ++failed_;
                std::fprintf(stderr, "error: %s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    int runs() const { return runs_; }
    int failed() const { return failed_; }

private:
    int runs_ = 0;
    int failed_ = 0;
};

}  // namespace

bool smokeRun() {
    const char* smoke = std::getenv("KORVALINTH_BENCH_SMOKE");
    return smoke && std::strcmp(smoke, "1") == 0;
}

int iterations(int wanted) { return smokeRun() ? 1 : wanted; }

int runBenchmarks(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    // Benchmarks without a fixed count stop after their first iteration.
    std::string shortest = "--benchmark_min_time=0.000001";
    if (smokeRun()) arguments.push_back(shortest.data());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    CountingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.runs() == 0) {
        std::fprintf(stderr, "error: no benchmark ran\n");
        return 1;
    }
    return reporter.failed() > 0 ? 1 : 0;
}

}  // namespace korvalinth::bench
