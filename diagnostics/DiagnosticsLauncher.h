#pragma once

#include "diagnostics/NetworkDiagnosticsService.h"

#include <QObject>

#include <functional>
#include <optional>

namespace korvalinth::diagnostics {

// Starts diagnostics runs for the screen: each on a fresh service, on the
// main thread. A run is never cancelled; it keeps its service until it ends.
class DiagnosticsLauncher : public QObject {
    Q_OBJECT

public:
    DiagnosticsLauncher(std::function<DiagnosticsEnvironment()> environment, asio::any_io_executor main,
                        QObject* parent = nullptr);

    // `done` gets the report on the main thread, or nothing (logged) when no
    // report could be made; it is called whatever happens.
    using Done = std::function<void(std::optional<NetworkDiagnosticReport>)>;
    virtual void start(Done done);

private:
    std::function<DiagnosticsEnvironment()> environment_;
    asio::any_io_executor main_;
};

}  // namespace korvalinth::diagnostics
