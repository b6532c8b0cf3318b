#include "app/ProcessQuit.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace korvalinth {

namespace {

constexpr int caught[] = {SIGTERM, SIGINT, SIGHUP};

int pipeEnds[2] = {-1, -1};

void onSignal(int signalNumber) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // A full pipe makes this fail at once and the signal is dropped. The interrupted code may be
    // about to read errno, hence the restore.
    [[maybe_unused]] const auto written = ::write(pipeEnds[1], &byte, 1);
    errno = savedErrno;
}

void setAction(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : caught) ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace

QuitSignals::QuitSignals() {
    if (pipeEnds[0] >= 0) throw std::logic_error("the quit signals are caught already");
    // Non-blocking, so the handler does not wait and readPipe's loop ends once the pipe is empty.
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("no pipe for the quit signals");
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::readPipe);
    setAction(onSignal);
}

QuitSignals::~QuitSignals() {
    // The handler must be gone before the pipe it writes to is closed.
    restoreDefaultActions();
    delete notifier_;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void QuitSignals::restoreDefaultActions() { setAction(SIG_DFL); }

const char* QuitSignals::name(int signalNumber) noexcept {
    switch (signalNumber) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal";
    }
}

void QuitSignals::readPipe() {
    unsigned char byte = 0;
    while (::read(pipeEnds[0], &byte, 1) == 1) Q_EMIT received(byte);
}

}  // namespace korvalinth
