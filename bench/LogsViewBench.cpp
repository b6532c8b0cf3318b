// The logs screen under a stream of log lines: 2000 lines at once, then one
// line a millisecond for ten seconds, with the screen shown and a search set.
// Prints the main thread's time per appended line and the frame times.
// Run it on an X display (tools/in-test-env build/bench/logs_view_bench).

#include "core/logging/LogStore.h"
#include "ui/SymbolImageProvider.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/QQmlEngineExtensionPlugin>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// References the statically linked QML plugin so that the linker keeps it. The `import
// Korvalinth.Ui` in the QML text of main relies on this.
Q_IMPORT_QML_PLUGIN(Korvalinth_UiPlugin)

namespace {

using Clock = std::chrono::steady_clock;
using korvalinth::AppLogger;
using korvalinth::LogStore;

// CPU time of the calling thread alone, so waits and work on other threads do not count. Only the
// difference of two readings means anything.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Every fourth line contains the search text.
void appendLine(LogStore& store, int n) {
    // One remainder picks the level, the category and the text, so they stay in step: n = 5 gives
    // level 1, the signal category and "socket connected sid=5". n must not be negative, or the
    // index would be too.
    static const AppLogger::Category categories[] = {AppLogger::Category::general, AppLogger::Category::signal,
                                                     AppLogger::Category::rtc, AppLogger::Category::system};
    const auto level = static_cast<LogStore::Level>(n % 4);
    std::string message = n % 4 == 1 ? "socket connected sid=" + std::to_string(n)
                                     : "ice candidate " + std::to_string(n) + " gathered on interface eth0 udp";
    store.append(level, categories[n % 4], std::move(message));
}

void printQuantiles(const char* what, std::vector<double> values, const char* unit) {
    // `at` below computes size() - 1, which would wrap around for an empty list, so that case
    // leaves here.
    if (values.empty()) return std::printf("%s: none\n", what), void();
    std::sort(values.begin(), values.end());
    // Takes a real sample, rounding the index down, without interpolation: for 10000 values p99 is
    // index 0.99 * 9999 = 9899.01, so 9899.
    auto at = [&](double q) { return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]; };
    std::printf("%s (%zu): p50 %.3f %s, p95 %.3f %s, p99 %.3f %s, max %.3f %s\n", what, values.size(), at(0.5), unit,
                at(0.95), unit, at(0.99), unit, values.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the first window is created. The software renderer draws on the main
    // thread, which is why the CPU figures below can include rendering.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The engine takes ownership of the provider, so it is not deleted here.
    engine.addImageProvider(QString::fromLatin1(korvalinth::ui::SymbolImageProvider::providerId),
                            new korvalinth::ui::SymbolImageProvider);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import Korvalinth.Ui
        Window {
            width: 900; height: 700; visible: true
            LogsView { anchors.fill: parent; env: QtObject {} }
        })",
                      QUrl());
    std::unique_ptr<QObject> created(component.create());
    auto* window = qobject_cast<QQuickWindow*>(created.get());
    // Null either when the QML failed to load or when its root is no window; the component's error
    // text explains the first case.
    if (!window) return std::fprintf(stderr, "%s\n", qPrintable(component.errorString())), 1;
    QObject* model = window->findChild<QObject*>(QStringLiteral("logModel"));
    // Set before any line is appended, so the burst is searched as well; one line in four matches.
    model->setProperty("search", QStringLiteral("sid="));

    LogStore& store = LogStore::shared();
    std::vector<double> frameGaps;
    Clock::time_point lastFrame{};
    bool measuringFrames = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] {
        const auto now = Clock::now();
        // The zero time point stands for "no frame yet": the first frame after a reset only sets
        // the starting point and adds no gap.
        if (measuringFrames && lastFrame != Clock::time_point{}) frameGaps.push_back(msSince(lastFrame));
        lastFrame = now;
    });
    // Gives loading and the first drawing of the screen half a second, so that their cost does not
    // land in the burst's figures.
    const auto settleUntil = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < settleUntil) app.processEvents(QEventLoop::AllEvents, 50);

    int n = 0;
    const auto burstStart = Clock::now();
    const double burstCpu = threadCpuMs();
    for (int i = 0; i < 2000; ++i) appendLine(store, n++);
    const double burstAppendMs = msSince(burstStart);
    const auto burstFrameStart = Clock::now();
    app.processEvents();  // the first frame after the burst
    std::printf("burst of 2000 lines: appends %.2f ms (%.2f us/line), then %.2f ms to the next frame's start; "
                "main-thread CPU %.2f ms\n",
                burstAppendMs, burstAppendMs * 1000 / 2000, msSince(burstFrameStart), threadCpuMs() - burstCpu);

    std::vector<double> appendCosts;
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    feeder.setInterval(1);
    Clock::time_point streamStart;
    // A tick that comes late (a frame was being drawn) catches up, as queued
    // log calls would: the screen gets one line per millisecond on average.
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        // The number of costs is also the number of lines sent. With 3 sent and 7.4 ms gone, a
        // late tick appends five, stopping at 8.
        while (static_cast<double>(appendCosts.size()) < msSince(streamStart)) {
            const auto start = Clock::now();
            appendLine(store, n++);
            appendCosts.push_back(msSince(start) * 1000);
        }
    });
    measuringFrames = true;
    // Forgets the last frame of the burst, so the pause before the stream is not counted as a
    // frame gap.
    lastFrame = {};
    const double streamCpu = threadCpuMs();
    // Must be set before the feeder starts: its handler compares against this time, and the
    // initial zero would ask for a huge backlog of lines.
    streamStart = Clock::now();
    feeder.start();
    while (msSince(streamStart) < 10000) app.processEvents(QEventLoop::AllEvents, 5);
    feeder.stop();
    // Read before the report is printed and sorted, so that work stays out of the stream's CPU
    // time.
    const double cpu = threadCpuMs() - streamCpu;
    const double wall = msSince(streamStart);

    std::printf("stream: %zu lines in %.0f ms, %d listed rows at the end\n", appendCosts.size(), wall,
                model->property("count").toInt());
    printQuantiles("append call, model and bindings included", appendCosts, "us");
    // Milliseconds to microseconds per line: 2500 ms of CPU for 10000 lines in 10000 ms prints
    // 250.0 us and 25%.
    std::printf("main-thread CPU per appended line, rendering included: %.1f us (%.0f%% of one core)\n",
                cpu * 1000 / static_cast<double>(appendCosts.size()), 100 * cpu / wall);
    printQuantiles("frame interval while lines arrive", frameGaps, "ms");
    const auto over50 = std::count_if(frameGaps.begin(), frameGaps.end(), [](double g) { return g > 50; });
    std::printf("frames over 50 ms: %td\n", over50);
    store.waitForFileWrites();

    // The same lines into a store at its cap that no screen watches, for comparison.
    LogStore bare({}, [] { return QDateTime::currentDateTime(); });
    // These lines are not timed; they fill the store first, so that the samples below do not mix
    // in appends to a nearly empty one.
    for (int i = 0; i < 2000; ++i) appendLine(bare, i);
    std::vector<double> bareCosts;
    for (int i = 0; i < 10000; ++i) {
        const auto start = Clock::now();
        appendLine(bare, i);
        bareCosts.push_back(msSince(start) * 1000);
    }
    printQuantiles("append call into a full store without a screen", bareCosts, "us");
    return 0;
}
