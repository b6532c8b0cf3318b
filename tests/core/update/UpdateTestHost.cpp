// The update integration of the host, alone, for the end-to-end update test:
// a room that the test opens and closes on standard input stands for a remote
// session. It prints its log lines and the updater's state on standard output.
//
// Environment: KORVALINTH_TEST_FEED_URL, KORVALINTH_TEST_PUBLIC_KEY (base64),
// KORVALINTH_TEST_INITIAL_ROOM (optional); KORVALINTH_TEST_CHECKS=manual for
// no scheduled check; KORVALINTH_TEST_TEARDOWN=stuck for a quit whose main
// thread never comes back once the relaunch is pending (the host's quit
// backstop then relaunches); XDG_CONFIG_HOME and XDG_STATE_HOME for its
// stores; SSL_CERT_FILE for the test CA.
// Input lines: "room <id>", "room-end", "check", "quit".
// One build of it is released as every version: `--version` answers with
// KORVALINTH_TEST_RELEASE ("1.0.0 (1)") for tools/make-release.

#include "app/ProcessExit.h"
#include "core/logging/LogStore.h"
#include "core/state/FileTransferState.h"
#include "core/state/RoomState.h"
#include "core/update/AppcastUpdater.h"
#include "core/update/Relaunch.h"
#include "core/update/Updater.h"
#include "platform/defaults/JsonFileDefaults.h"
#include "platform/runtime/Runtime.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

using namespace korvalinth;

namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// One build of this stand-in is installed as every version: it is the
// release its install folder says.
update::AppBundle installedFacts() {
    std::string whyNot;
    const auto layout = update::InstallLayout::ofRunningProgram(whyNot);
    return layout ? update::AppBundle::fromInfoFile(layout->versionFolder() / update::AppBundle::infoFileName)
                  : update::AppBundle::main();
}

// std::endl flushes, so a test that reads through a pipe sees each line at once.
void say(const std::string& line) {
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        say("korvalinth " + environmentValue("KORVALINTH_TEST_RELEASE"));
        return 0;
    }
    const auto relaunchFailure = update::Relaunch::takeFailure();
    QCoreApplication application(argc, argv);
    if (relaunchFailure) say("relaunch-failed " + relaunchFailure->release + ": " + relaunchFailure->reason);
    {
        runtime::Runtime runtime(2);
        JsonFileDefaults defaults(JsonFileDefaults::standardLocation());
        RoomState room;
        FileTransferState fileTransfer;
        Updater updater(std::make_unique<UpdateLaunchTracker>(defaults));

        auto& log = LogStore::shared();
        QObject::connect(&log, &LogStore::entryAppended, [&log] { say("log " + log.entries().back().message); });
        QObject::connect(&updater, &Updater::phaseChanged, [&updater] {
            say("phase " + updater.property("phase").toMap().value("kind").toString().toStdString() + " " +
                updater.phase().text);
        });
        QObject::connect(&updater, &Updater::installationDeferredChanged,
                         [&updater] { say(std::string("deferred ") + (updater.installationDeferred() ? "1" : "0")); });

        if (auto initial = environmentValue("KORVALINTH_TEST_INITIAL_ROOM"); !initial.empty()) {
            room.setCurrentRoomId(initial);
        }
        update::UpdaterConfiguration configuration;
        configuration.feedUrl = environmentValue("KORVALINTH_TEST_FEED_URL");
        configuration.publicKey = environmentValue("KORVALINTH_TEST_PUBLIC_KEY");
        configuration.firstCheckDelay = std::chrono::seconds(0);
        update::AppcastUpdater::Environment framework{
            runtime.main(),
            runtime.pool(),
            http::UrlSession::shared(),
            configuration,
            [](std::string& whyNot) { return update::InstallLayout::ofRunningProgram(whyNot); },
            "12.0.0",
            [](update::Relaunch next) {
                relaunchOnExit(std::move(next));
                if (environmentValue("KORVALINTH_TEST_TEARDOWN") == "stuck") {
                    exitAfter(std::chrono::milliseconds(500));
                    runtime::postToMainThread([] { std::this_thread::sleep_for(std::chrono::seconds(60)); });
                    return;
                }
                // After the log lines already on their way to the store.
                runtime::postToMainThread([] { QCoreApplication::exit(0); });
            },
            installedFacts(),
            relaunchFailure ? relaunchFailure->release : std::string()};
        const bool scheduledChecks = environmentValue("KORVALINTH_TEST_CHECKS") != "manual";
        updater.setUp({scheduledChecks, true, [&] { return room.currentRoomId().has_value() || fileTransfer.hasActivity(); },
                       update::AppcastUpdater::factory(std::move(framework)), runtime.main()});
        updater.confirmLaunch(installedFacts());

        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        std::string pending;
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            char buffer[256];
            const auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0) {
                input.setEnabled(false);
                QCoreApplication::exit(0);
                return;
            }
            pending.append(buffer, static_cast<std::size_t>(count));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const auto line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.starts_with("room ")) room.setCurrentRoomId(line.substr(5));
                else if (line == "room-end") room.setCurrentRoomId(std::nullopt);
                else if (line == "check") updater.checkForUpdates();
                else if (line == "quit") QCoreApplication::exit(0);
            }
        });
        QCoreApplication::exec();
        runtime.stop();
    }
    LogStore::shared().waitForFileWrites();
    return leaveProcess(0);
}
