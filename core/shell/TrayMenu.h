#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace korvalinth {

// The host's item in the desktop's status bar (a StatusNotifier item, or an
// XEmbed tray icon): its menu brings the main window back or quits the host.
// Main thread.
class TrayMenu : public QObject {
    Q_OBJECT
    // Whether the desktop had a status bar to hold the item when it was
    // installed; without one the main window offers Quit itself.
    Q_PROPERTY(bool available READ available NOTIFY availableChanged)

public:
    // `showMainWindow` brings the main window forward; `quit` ends the host in
    // its orderly way.
    TrayMenu(std::function<void()> showMainWindow, std::function<void()> quit);
    ~TrayMenu() override;

    // Puts a new item into the status bar, in place of any earlier one.
    void install();

    Q_INVOKABLE void showMainWindow();
    Q_INVOKABLE void quit();

    bool available() const noexcept { return available_; }
    // The installed item, or none before install.
    QSystemTrayIcon* statusItem() const noexcept { return statusItem_.get(); }

Q_SIGNALS:
    void availableChanged();

private:
    std::function<void()> showMainWindow_;
    std::function<void()> quit_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    bool available_ = false;
};

}  // namespace korvalinth
