#pragma once

// The whole host as the korvalinth binary builds it (its composition root,
// its main window on the display), signed in at the local console through the
// scripted browser and registered with the local signalling server, with the
// browser controller page (tests/e2e/whole-road-controller.mjs) linked to it
// through that server. Main thread, under tools/in-test-env, in a process
// that has a QApplication.

#include "app/KorvalinthNativeApp.h"
#include "support/NodeServer.h"
#include "support/WholeRoadController.h"

#include <QQuickWindow>

#include <functional>
#include <string>

namespace korvalinth::testing {

struct LinkedHost {
    KorvalinthNativeApp& app;
    runtime::Runtime& runtime;
    const NodeServer& signalling;
    QQuickWindow& mainWindow;
    WholeRoadController& controller;
};

// Runs `drive` once the controller has linked, then signs the host out of
// the keychain again. What kept the road from reaching `drive`, or empty.
std::string withLinkedHost(const std::function<void(LinkedHost&)>& drive);

}  // namespace korvalinth::testing
