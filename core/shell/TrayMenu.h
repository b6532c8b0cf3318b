#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace korvalinth {

// The host's item in the desktop's status bar (a StatusNotifier item, or an
// XEmbed tray icon): a click or its menu brings the main window back, and its
// menu quits the host. A status bar may come and go while the host runs (a
// panel restarts, the desktop changes); the item follows it. Main thread.
class TrayMenu : public QObject {
    Q_OBJECT
    // Whether the desktop has a status bar to hold the item now; without one
    // the main window offers Quit itself.
    Q_PROPERTY(bool available READ available NOTIFY availableChanged)

public:
    // `showMainWindow` brings the main window forward; `quit` ends the host in
    // its orderly way.
    TrayMenu(std::function<void()> showMainWindow, std::function<void()> quit,
             std::chrono::milliseconds recheckInterval = std::chrono::seconds(2));
    ~TrayMenu() override;

    // Puts a new item into the status bar, in place of any earlier one, and
    // from then on watches whether a status bar is there.
    void install();

    Q_INVOKABLE void showMainWindow();
    Q_INVOKABLE void quit();

    bool available() const noexcept { return available_; }
    // The installed item, or none before install.
    QSystemTrayIcon* statusItem() const noexcept { return statusItem_.get(); }

Q_SIGNALS:
    void availableChanged();

private:
    void recheckAvailability();

    std::function<void()> showMainWindow_;
    std::function<void()> quit_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    QTimer recheck_;
    bool available_ = false;
};

}  // namespace korvalinth
