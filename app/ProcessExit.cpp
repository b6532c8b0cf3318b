#include "app/ProcessExit.h"

#include "core/logging/LogStore.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvalinth {

namespace {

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

}  // namespace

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
