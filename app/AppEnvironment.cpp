#include "app/AppEnvironment.h"

#include "platform/websession/BrowserWebAuthSession.h"

namespace korvalinth {

AppEnvironment::AppEnvironment(runtime::Runtime& runtime)
    : defaults_(JsonFileDefaults::standardLocation()),
      settings(defaults_),
      logger(AppLogger::shared()),
      keychain_(runtime.main()),
      authService(AuthService::Collaborators{runtime.pool(), runtime.main(), http::UrlSession::shared(),
                                             TokenStore(keychain_, TokenStore::defaultService(),
                                                        TokenStore::defaultAccount, logger),
                                             deviceInfo, authState, logger, defaults_,
                                             [this] {
                                                 return std::make_unique<websession::BrowserWebAuthSession>(
                                                     browser_, signInCallbacks_);
                                             }},
                  settings.customConsoleServer().toStdString()),
      runtime_(runtime) {
    if (!signInCallbacks_.listen())
        logger.error("sign-in callbacks unavailable: " + signInCallbacks_.errorText(), AppLogger::Category::signal);
}

void AppEnvironment::start() {
    asio::co_spawn(runtime_.main(), [this] { return startSequence(); }, asio::detached);
}

awaitable<void> AppEnvironment::startSequence() {
    logger.info("AppEnvironment.start", AppLogger::Category::general);
    co_return;
}

}  // namespace korvalinth
