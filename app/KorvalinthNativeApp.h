#pragma once

#include "app/AppEnvironment.h"
#include "app/ProcessExit.h"
#include "app/ProcessQuit.h"
#include "platform/runtime/Runtime.h"

#include <QQmlApplicationEngine>

namespace korvalinth {

// The application type: it holds the one environment and shows the window.
// SIGTERM, SIGINT and SIGHUP run the environment's quit; one that comes
// during a quit ends the process at once, and a quit that has not ended the
// process within `processQuitLimit` ends it then.
class KorvalinthNativeApp {
public:
    static constexpr std::chrono::milliseconds processQuitLimit{2500};

    explicit KorvalinthNativeApp(std::vector<boost::urls::url> signalServers = AppEnvironment::builtInSignalServers());
    ~KorvalinthNativeApp();

    AppEnvironment& environment() noexcept { return environment_; }
    // Opens the main window; its root view runs the environment's start.
    void showWindow();

private:
    runtime::Runtime runtime_;
    AppEnvironment environment_;
    QQmlApplicationEngine engine_;
    QuitSignals quitSignals_;
};

}  // namespace korvalinth
