#include "app/ProcessQuit.h"

#include "core/logging/LogStore.h"

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvalinth {

namespace {

constexpr int caught[] = {SIGTERM, SIGINT, SIGHUP};

int pipeEnds[2] = {-1, -1};

std::mutex relaunchMutex;
std::optional<update::Relaunch> pendingRelaunch;
std::vector<std::string> relaunchArguments;
// Set by whichever of main and the backstop leaves first; the other waits.
std::atomic<bool> leaving{false};

// Starts the pending relaunch, if there is one; returns whether there was.
bool startPendingRelaunch() {
    std::optional<update::Relaunch> relaunch;
    std::vector<std::string> arguments;
    {
        std::lock_guard lock(relaunchMutex);
        relaunch = pendingRelaunch;
        arguments = relaunchArguments;
    }
    if (!relaunch) return false;
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    relaunch->exec(argv.data());
    return true;
}

[[noreturn]] void waitForTheOtherToLeave() {
    for (;;) ::pause();
}

void onSignal(int signalNumber) {
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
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
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("no pipe for the quit signals");
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::readPipe);
    setAction(onSignal);
}

QuitSignals::~QuitSignals() {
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

void exitAfter(std::chrono::milliseconds limit) {
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        LogStore::shared().waitForFileWrites();
        if (leaving.exchange(true)) waitForTheOtherToLeave();
        std::_Exit(startPendingRelaunch() ? 1 : 0);
    }).detach();
}

void relaunchOnExit(update::Relaunch relaunch) {
    std::vector<std::string> arguments;
    for (const auto& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());
    if (arguments.empty()) arguments.emplace_back("korvalinth");
    std::lock_guard lock(relaunchMutex);
    pendingRelaunch = std::move(relaunch);
    relaunchArguments = std::move(arguments);
}

int leaveProcess(int status) {
    if (leaving.exchange(true)) waitForTheOtherToLeave();
    return startPendingRelaunch() ? 1 : status;
}

}  // namespace korvalinth
