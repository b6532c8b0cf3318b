/*
 * Spawns one diagnostics run as a coroutine on the given executor and passes its report to a
 * callback.
 */
#include "diagnostics/DiagnosticsLauncher.h"

namespace korvalinth::diagnostics {

DiagnosticsLauncher::DiagnosticsLauncher(std::function<DiagnosticsEnvironment()> environment,
                                         asio::any_io_executor main, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), main_(std::move(main)) {}

void DiagnosticsLauncher::start(std::function<void(NetworkDiagnosticReport)> done) {
    // The environment is asked for at every start, so each run works with what holds at that
    // moment.
    auto service = std::make_shared<NetworkDiagnosticsService>(environment_(), http::UrlSession::shared());
    asio::co_spawn(
        main_, [service] { return service->run(); },
        [service, done = std::move(done)](std::exception_ptr error, NetworkDiagnosticReport report) {
            // A run that ended in an exception has no report to give.
            if (!error) done(std::move(report));
        });
}

}  // namespace korvalinth::diagnostics
