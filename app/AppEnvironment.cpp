#include "app/AppEnvironment.h"

namespace korvalinth {

AppEnvironment::AppEnvironment(runtime::Runtime& runtime)
    : defaults_(JsonFileDefaults::standardLocation()),
      settings(defaults_),
      logger(AppLogger::shared()),
      httpClient(runtime.pool()),
      networkMonitor(runtime.pool()),
      powerMonitor(runtime.pool(), runtime.main()),
      runtime_(runtime),
      actions_(runtime.main(), uiOperations()) {}

ui::UiOperations AppEnvironment::uiOperations() {
    // Each service's operation is entered here as the service is created.
    return {};
}

void AppEnvironment::start() {
    asio::co_spawn(runtime_.main(), [this] { return startSequence(); }, asio::detached);
}

awaitable<void> AppEnvironment::startSequence() {
    logger.info("AppEnvironment.start", AppLogger::Category::general);
    co_await networkMonitor.start();
    co_await powerMonitor.start();
}

}  // namespace korvalinth
