#include "app/KorvalinthNativeApp.h"
#include "core/logging/LogStore.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvalinth"));
    QApplication::setDesktopFileName(QStringLiteral("korvalinth"));

    int status = 0;
    {
        korvalinth::KorvalinthNativeApp app;
        app.showWindow();
        status = QApplication::exec();
    }
    korvalinth::LogStore::shared().waitForFileWrites();
    return status;
}
