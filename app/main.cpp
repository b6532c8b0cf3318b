#include "app/KorvalinthNativeApp.h"
#include "core/logging/LogStore.h"

#include <QApplication>
#include <QSystemTrayIcon>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvalinth"));
    QApplication::setDesktopFileName(QStringLiteral("korvalinth"));
    // Closing the main window only hides it while the status-bar item can bring it back.
    QApplication::setQuitOnLastWindowClosed(!QSystemTrayIcon::isSystemTrayAvailable());

    int status = 0;
    {
        korvalinth::KorvalinthNativeApp app;
        app.showWindow();
        status = QApplication::exec();
    }
    korvalinth::LogStore::shared().waitForFileWrites();
    return status;
}
