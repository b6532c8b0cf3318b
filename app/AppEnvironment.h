#pragma once

#include "core/http/HTTPClient.h"
#include "core/logging/AppLogger.h"
#include "core/monitors/NetworkMonitor.h"
#include "core/monitors/PowerMonitor.h"
#include "platform/runtime/Runtime.h"

#include <QObject>

namespace korvalinth {

// The composition root: it builds every state object and service, in a fixed
// order, and holds them for the life of the process. Main thread.
class AppEnvironment : public QObject {
    Q_OBJECT

public:
    explicit AppEnvironment(runtime::Runtime& runtime);

    // Runs the start-up sequence; called each time a root view is shown.
    Q_INVOKABLE void start();

    AppLogger& logger;
    HTTPClient httpClient;
    NetworkMonitor networkMonitor;
    PowerMonitor powerMonitor;

private:
    awaitable<void> startSequence();

    runtime::Runtime& runtime_;
};

}  // namespace korvalinth
