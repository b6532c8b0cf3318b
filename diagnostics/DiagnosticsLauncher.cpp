/*
 * Starts one diagnostics run per call and hands its outcome to a callback. Each start builds a new
 * environment and service on the calling thread, then spawns the run on main_. Failure arrives as
 * an exception pointer, which is logged and turned into an empty optional.
 */
#include "diagnostics/DiagnosticsLauncher.h"

#include "core/logging/AppLogger.h"
#include "platform/runtime/LogText.h"

namespace korvalinth::diagnostics {

DiagnosticsLauncher::DiagnosticsLauncher(std::function<DiagnosticsEnvironment()> environment,
                                         asio::any_io_executor main, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), main_(std::move(main)) {}

void DiagnosticsLauncher::start(Done done) {
    auto service = std::make_shared<NetworkDiagnosticsService>(environment_(), http::UrlSession::shared());
    // Both lambdas hold the service, so it lives until the callback has finished. Neither captures
    // this, so the run itself does not touch the launcher.
    asio::co_spawn(
        main_, [service] { return service->run(); },
        [service, done = std::move(done)](std::exception_ptr error, NetworkDiagnosticReport report) {
            // With an error set, the report argument is only a default-constructed placeholder, so
            // it is passed on solely on this path.
            if (!error) return done(std::move(report));
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                AppLogger::shared().error(std::string("DiagnosticsLauncher: no report: ") + runtime::logText(failure.what()),
                                          AppLogger::Category::general);
            } catch (...) {
                AppLogger::shared().error("DiagnosticsLauncher: no report: unknown error", AppLogger::Category::general);
            }
            done(std::nullopt);
        });
}

}  // namespace korvalinth::diagnostics
