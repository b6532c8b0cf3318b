#include "app/AppEnvironment.h"

namespace korvalinth {

AppEnvironment::AppEnvironment(runtime::Runtime& runtime)
    : defaults_(JsonFileDefaults::standardLocation()),
      settings(defaults_),
      logger(AppLogger::shared()),
      runtime_(runtime) {}

void AppEnvironment::start() {
    asio::co_spawn(runtime_.main(), [this] { return startSequence(); }, asio::detached);
}

awaitable<void> AppEnvironment::startSequence() {
    logger.info("AppEnvironment.start", AppLogger::Category::general);
    co_return;
}

}  // namespace korvalinth
