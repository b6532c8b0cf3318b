#pragma once

#include <QObject>
#include <QSocketNotifier>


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

}  // namespace korvalinth
