#pragma once

#include "core/update/Relaunch.h"

#include <QObject>
#include <QSocketNotifier>

#include <chrono>

namespace korvalinth {

// SIGTERM, SIGINT and SIGHUP, caught and handed to the main loop: the handler
// only writes the signal's number into a pipe, which the main thread reads.
// One instance per process, made on the main thread.
class QuitSignals : public QObject {
    Q_OBJECT

public:
    QuitSignals();
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // Gives the three signals back their default action, so that one arriving
    // from now on ends the process at once.
    static void restoreDefaultActions();

    // The name of a caught signal: "SIGTERM", "SIGINT" or "SIGHUP".
    static const char* name(int signalNumber) noexcept;

Q_SIGNALS:
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier* notifier_ = nullptr;
};

// Ends the process with status 0 when it is still running `limit` from now,
// once the log lines handed to the log file so far are written: a quit never
// waits longer than that on work it cannot cancel (a name lookup blocked in
// the system's resolver, say). With a relaunch pending, the process is
// replaced by it instead.
void exitAfter(std::chrono::milliseconds limit);

// From now on the process leaves by starting `relaunch` (with this process's
// arguments), whether main ends or the quit's backstop fires first. Main thread.
void relaunchOnExit(update::Relaunch relaunch);

// The end of main: with a relaunch pending, the process becomes the new
// program (or, failing that, the previous one) and this returns only when
// neither could start, with 1; otherwise it returns `status`. Should the
// backstop be leaving already, it waits for that.
int leaveProcess(int status);

}  // namespace korvalinth
