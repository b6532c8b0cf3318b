// The host as the korvalinth binary runs it, for the quit tests, with what
// the person at the host would do done by the program: it signs in when signed
// out (the test's stand-in browser does the login) and accepts every incoming
// file. It reports on its standard output, one JSON object a line:
// {"deviceId", "accessCode"} once connected to signalling, and {"receiving"}
// with the bytes received while a file comes in; {"quitting"} when the quit
// starts, with --slow-quit.
//   korvalinth_quit_test_host <signalling-server-url> [--slow-quit]
// With --slow-quit the main thread stays busy for 30 s once the quit starts.

#include "app/KorvalinthNativeApp.h"
#include "core/logging/LogStore.h"

#include <QApplication>
#include <QMetaObject>
#include <QTimer>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

namespace {

void report(const boost::json::object& line) {
    std::printf("%s\n", boost::json::serialize(line).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) return 2;
    const bool slowQuit = argc > 2 && std::string_view(argv[2]) == "--slow-quit";
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    int status = 0;
    {
        korvalinth::KorvalinthNativeApp app({boost::urls::url(argv[1])});
        auto& env = app.environment();
        QObject::connect(&env.authState, &korvalinth::AuthState::phaseChanged, [&env] {
            if (env.authState.phase() == korvalinth::AuthState::Phase::loggedOut)
                QMetaObject::invokeMethod(env.actions(), "signIn");
        });
        QObject::connect(&env.fileTransfer, &korvalinth::FileTransferState::pendingOfferChanged, [&env] {
            if (env.fileTransfer.pendingOffer()) env.files->acceptPendingOffer();
        });
        QObject::connect(&env.fileTransfer, &korvalinth::FileTransferState::receiveProgressChanged, [&env] {
            if (auto progress = env.fileTransfer.receiveProgress()) report({{"receiving", progress->transferred}});
        });
        QTimer connected;
        QObject::connect(&connected, &QTimer::timeout, [&] {
            if (!env.socket.isConnected() || !env.identity.deviceId() || !env.identity.accessCode()) return;
            report({{"deviceId", *env.identity.deviceId()}, {"accessCode", *env.identity.accessCode()}});
            connected.stop();
        });
        connected.start(100);
        if (slowQuit) {
            QObject::connect(&env, &korvalinth::AppEnvironment::quitStarted, [] {
                report({{"quitting", true}});
                std::this_thread::sleep_for(std::chrono::seconds(30));
            });
        }
        app.showWindow();
        status = QApplication::exec();
    }
    korvalinth::LogStore::shared().waitForFileWrites();
    return status;
}
