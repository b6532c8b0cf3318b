#include "core/shell/TrayMenu.h"

#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace korvalinth {

namespace {

const QString trayIconPath = QStringLiteral(":/korvalinth/shell/TrayIcon.svg");

}  // namespace

TrayMenu::TrayMenu(std::function<void()> showMainWindow, std::function<void()> quit,
                   std::chrono::milliseconds recheckInterval)
    : showMainWindow_(std::move(showMainWindow)), quit_(std::move(quit)) {
    // Qt puts the item into a status bar that comes back, but tells no one
    // that one came or went: the check asks the desktop again.
    recheck_.setInterval(recheckInterval);
    connect(&recheck_, &QTimer::timeout, this, &TrayMenu::recheckAvailability);
}

// Defined here because unique_ptr needs the full QMenu and QSystemTrayIcon types to delete them.
// Members go in reverse order of declaration, so the icon is destroyed before its menu.
TrayMenu::~TrayMenu() = default;

void TrayMenu::install() {
    auto menu = std::make_unique<QMenu>();
    menu->addAction(QStringLiteral("Show korvalinth"), this, &TrayMenu::showMainWindow);
    menu->addSeparator();
    QAction* quitAction = menu->addAction(QStringLiteral("Quit"), this, &TrayMenu::quit);
    quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    auto item = std::make_unique<QSystemTrayIcon>();
    if (QFile::exists(trayIconPath)) {
        QIcon icon(trayIconPath);
        icon.setIsMask(true);  // a desktop that tints symbolic icons may do so
        item->setIcon(icon);
    }
    item->setToolTip(QStringLiteral("korvalinth"));
    item->setContextMenu(menu.get());
    connect(item.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) showMainWindow();
    });
    item->show();

    // The old item leaves the status bar before its menu goes.
    statusItem_ = std::move(item);
    menu_ = std::move(menu);

    recheckAvailability();
    recheck_.start();
}

void TrayMenu::recheckAvailability() {
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (available == available_) return;
    available_ = available;
    Q_EMIT availableChanged();
}

void TrayMenu::showMainWindow() {
    // Calling an empty std::function throws, so a missing callback makes the choice do nothing.
    if (showMainWindow_) showMainWindow_();
}

void TrayMenu::quit() {
    if (quit_) quit_();
}

}  // namespace korvalinth
