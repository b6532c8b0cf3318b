#include "app/KorvalinthNativeApp.h"
#include "ui/FloatingHudFactory.h"
#include "ui/SymbolImageProvider.h"

#include <QQmlEngineExtensionPlugin>

Q_IMPORT_QML_PLUGIN(Korvalinth_UiPlugin)

namespace korvalinth {

KorvalinthNativeApp::KorvalinthNativeApp() : environment_(runtime_) {}

KorvalinthNativeApp::~KorvalinthNativeApp() {
    // Nothing is sent or closed on quit: asynchronous work just stops, before
    // any service is destroyed.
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
