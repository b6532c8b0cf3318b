#include "platform/websession/UrlOpener.h"

#include <QDesktopServices>
#include <QUrl>

namespace korvalinth::websession {

bool DesktopUrlOpener::open(const std::string& url) {
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

}  // namespace korvalinth::websession
