#include "app/KorvalinthNativeApp.h"
#include "app/ProcessExit.h"
#include "core/BuildInfo.h"
#include "core/logging/LogStore.h"
#include "core/update/Relaunch.h"
#include "platform/runtime/ProcessHeap.h"
#include "platform/websession/CallbackServer.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <string_view>

namespace {

// `korvalinth <callback-url>`: the desktop runs this for a "korvalinth:" URL;
// it hands the URL to the running host and exits 0 when a sign-in took it,
// 1 when the host dropped it (no sign-in waits for it, or it came late),
// 2 for anything but a "korvalinth:" URL, 3 when no host is running.
int forwardSignInCallback(int argc, char* argv[]) {
    enum ExitCode { accepted = 0, dropped = 1, usage = 2, noHost = 3 };
    QCoreApplication application(argc, argv);
    std::string_view url = argv[1];
    if (!url.starts_with("korvalinth:")) {
        std::fprintf(stderr, "usage: korvalinth [--version | korvalinth:<callback>]\n");
        return usage;
    }
    switch (korvalinth::websession::forwardCallback(std::string(url))) {
        case korvalinth::websession::ForwardResult::accepted:
            return accepted;
        case korvalinth::websession::ForwardResult::dropped:
            std::fprintf(stderr, "korvalinth: no sign-in is waiting for this callback\n");
            return dropped;
        case korvalinth::websession::ForwardResult::noHost:
            std::fprintf(stderr, "korvalinth: the host is not running\n");
            return noHost;
    }
    return noHost;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("korvalinth %s (%s)\n", korvalinth::applicationVersion(), korvalinth::buildNumber());
        return 0;
    }
    if (argc == 2) return forwardSignInCallback(argc, argv);
    const auto relaunchFailure = korvalinth::update::Relaunch::takeFailure();
    korvalinth::runtime::keepHeapArenasFew();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvalinth"));
    QApplication::setDesktopFileName(QStringLiteral("korvalinth"));
    // One host per user: a launch while one runs shows that host's window.
    if (korvalinth::websession::askHostToShowWindow() == korvalinth::websession::ForwardResult::accepted) {
        std::fprintf(stderr, "korvalinth: the host is already running; its window is shown\n");
        return 0;
    }
    // Closing the main window stops nothing; it only hides it.
    QApplication::setQuitOnLastWindowClosed(false);

    int status = 0;
    {
        korvalinth::KorvalinthNativeApp app;
        if (relaunchFailure) app.environment().relaunchFailed(*relaunchFailure);
        app.showWindow();
        status = QApplication::exec();
    }
    korvalinth::LogStore::shared().waitForFileWrites();
    // After an installed update this process becomes the new version.
    return korvalinth::leaveProcess(status);
}
