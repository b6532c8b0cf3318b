#include "platform/websession/UrlOpener.h"

#include <QDesktopServices>
#include <QUrl>

namespace korvalinth::websession {

bool DesktopUrlOpener::open(const std::string& url) {
    QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.isRelative()) return false;
    return QDesktopServices::openUrl(parsed);
}

}  // namespace korvalinth::websession
