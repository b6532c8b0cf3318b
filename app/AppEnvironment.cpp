#include "app/AppEnvironment.h"

#include "platform/websession/BrowserWebAuthSession.h"

namespace korvalinth {

AppEnvironment::AppEnvironment(runtime::Runtime& runtime)
    : defaults_(JsonFileDefaults::standardLocation()),
      settings(defaults_),
      logger(AppLogger::shared()),
      httpClient(runtime.pool()),
      networkMonitor(runtime.pool()),
      powerMonitor(runtime.pool(), runtime.main()),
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
      runtime_(runtime),
      actions_(runtime.main(), uiOperations()) {
    if (!signInCallbacks_.listen())
        logger.error("sign-in callbacks unavailable: " + signInCallbacks_.errorText(), AppLogger::Category::signal);
}

ui::UiOperations AppEnvironment::uiOperations() {
    // Each service's operation is entered here as the service is created.
    ui::UiOperations operations;
    operations.signIn = [this] { return authService.signIn(); };
    operations.signOut = [this] { return authService.signOut(); };
    return operations;
}

void AppEnvironment::start() {
    asio::co_spawn(runtime_.main(), [this] { return startSequence(); }, asio::detached);
}

awaitable<void> AppEnvironment::startSequence() {
    logger.info("AppEnvironment.start", AppLogger::Category::general);
    co_await networkMonitor.start();
    co_await powerMonitor.start();
    co_await authService.restoreSession();
}

}  // namespace korvalinth
