#pragma once

#include "core/logging/AppLogger.h"
#include "platform/runtime/Runtime.h"
#include "ui/UiActions.h"

#include <QObject>

namespace korvalinth {

// The composition root: it builds every state object and service, in a fixed
// order, and holds them for the life of the process. Main thread.
class AppEnvironment : public QObject {
    Q_OBJECT
    // The screens' buttons start their service calls through this.
    Q_PROPERTY(QObject* actions READ actions CONSTANT)

public:
    explicit AppEnvironment(runtime::Runtime& runtime);

    // Runs the start-up sequence; the main window calls it once, when first shown.
    Q_INVOKABLE void start();

    AppLogger& logger;

    QObject* actions() noexcept { return &actions_; }

private:
    awaitable<void> startSequence();

    // The service operation behind each button; an absent one does nothing.
    ui::UiOperations uiOperations();

    runtime::Runtime& runtime_;
    ui::UiActions actions_;
};

}  // namespace korvalinth
