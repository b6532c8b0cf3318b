/*
 * Wraps the creation of the floating window in a callable that makes a new window per call and
 * gives its ownership to the caller.
 */
#include "ui/FloatingHudFactory.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

namespace korvalinth::ui {

FloatingWindowController::PanelFactory floatingHudFactory(QQmlEngine& engine) {
    // The engine is held by reference and must outlive the returned factory.
    return [&engine](QObject* env) -> std::unique_ptr<QWindow> {
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Korvalinth/Ui/FloatingHUD.qml")));
        QObject* created = component.createWithInitialProperties({{"env", QVariant::fromValue(env)}});
        auto* window = qobject_cast<QWindow*>(created);
        // Covers a failed load, where `created` is null, and a root object that is not a window,
        // which is deleted.
        if (!window) {
            qWarning("floating window: %s", qPrintable(component.errorString()));
            delete created;
            return nullptr;
        }
        return std::unique_ptr<QWindow>(window);
    };
}

}  // namespace korvalinth::ui
