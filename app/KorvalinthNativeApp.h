#pragma once

#include "app/AppEnvironment.h"
#include "platform/runtime/Runtime.h"

#include <QQmlApplicationEngine>

namespace korvalinth {

// The application type: it holds the one environment and shows the window.
class KorvalinthNativeApp {
public:
    KorvalinthNativeApp();
    ~KorvalinthNativeApp();

    AppEnvironment& environment() noexcept { return environment_; }
    // Opens the main window; its root view runs the environment's start.
    void showWindow();

private:
    runtime::Runtime runtime_;
    AppEnvironment environment_;
    QQmlApplicationEngine engine_;
};

}  // namespace korvalinth
