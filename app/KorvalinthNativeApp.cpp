#include "app/KorvalinthNativeApp.h"
#include "ui/FloatingHudFactory.h"
#include "ui/SymbolImageProvider.h"

#include <QQmlEngineExtensionPlugin>

#include <csignal>

Q_IMPORT_QML_PLUGIN(Korvalinth_UiPlugin)

namespace korvalinth {

KorvalinthNativeApp::KorvalinthNativeApp(std::vector<boost::urls::url> signalServers)
    : environment_(runtime_, std::move(signalServers)) {
    QObject::connect(&environment_, &AppEnvironment::quitStarted, [this] {
        QuitSignals::restoreDefaultActions();
        if (const auto& relaunch = environment_.pendingRelaunch()) relaunchOnExit(*relaunch);
        exitAfter(processQuitLimit);
    });
    QObject::connect(&quitSignals_, &QuitSignals::received, &environment_, [this](int signalNumber) {
        if (environment_.isQuitting()) {  // a second one, caught before the quit gave signals their default action
            std::raise(signalNumber);
            return;
        }
        environment_.logger.info(std::string("received ") + QuitSignals::name(signalNumber),
                                 AppLogger::Category::general);
        environment_.quit();
    });
}

KorvalinthNativeApp::~KorvalinthNativeApp() {
    // The environment's quit has ended the session and closed the connections;
    // asynchronous work stops here, before any service is destroyed.
    runtime_.stop();
    environment_.floating.discardPanel();
}

void KorvalinthNativeApp::showWindow() {
    engine_.addImageProvider(QString::fromLatin1(ui::SymbolImageProvider::providerId), new ui::SymbolImageProvider);
    environment_.floating.setPanelFactory(ui::floatingHudFactory(engine_));
    engine_.setInitialProperties({{"env", QVariant::fromValue(static_cast<QObject*>(&environment_))}});
    engine_.load(QUrl(QStringLiteral("qrc:/qt/qml/Korvalinth/Ui/MainWindow.qml")));
}

}  // namespace korvalinth
