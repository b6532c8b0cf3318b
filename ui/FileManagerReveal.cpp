/*
 * Sends ShowItems over D-Bus without blocking, and falls back to opening the parent folder when
 * there is no session bus or the call ends in an error, a timeout included.
 */
#include "ui/FileManagerReveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QUrl>

namespace korvalinth::ui {

namespace {

constexpr int fileManagerTimeoutMs = 5000;

void openFolder(const std::filesystem::path& file) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
}

}  // namespace

void revealInFileManager(const std::filesystem::path& file) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return openFolder(file);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    const QString url = QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded);
    call << QStringList{url} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, fileManagerTimeoutMs));
    // `file` is copied because the caller's reference may be gone when the reply arrives. The
    // watcher has no parent, so it is released here, with deleteLater() since its own signal is
    // still being delivered.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [file](QDBusPendingCallWatcher* finished) {
        if (QDBusPendingReply<>(*finished).isError()) openFolder(file);
        finished->deleteLater();
    });
}

}  // namespace korvalinth::ui
