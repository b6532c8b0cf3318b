// The main of benchmarks whose main executor runs in Qt.
#include "BenchmarkRun.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return korvalinth::bench::runBenchmarks(argc, argv);
}
