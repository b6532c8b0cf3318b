#pragma once

#include "account/AuthService.h"
#include "app/AccessCodeRotation.h"
#include "core/device/DeviceInfo.h"
#include "core/http/HTTPClient.h"
#include "core/logging/AppLogger.h"
#include "core/monitors/NetworkMonitor.h"
#include "core/monitors/MainLoopWatchdog.h"
#include "core/monitors/PermissionsMonitor.h"
#include "core/monitors/PowerMonitor.h"
#include "core/settings/SettingsState.h"
#include "core/shell/FloatingWindowController.h"
#include "core/shell/LaunchAtLogin.h"
#include "core/shell/TrayMenu.h"
#include "core/state/AuthState.h"
#include "core/state/FileTransferState.h"
#include "core/state/IdentityState.h"
#include "core/state/RoomState.h"
#include "core/state/SocketState.h"
#include "core/update/Relaunch.h"
#include "core/update/Updater.h"
#include "diagnostics/DiagnosticsLauncher.h"
#include "diagnostics/NetworkDiagnosticsService.h"
#include "platform/clipboard/Clipboard.h"
#include "platform/defaults/JsonFileDefaults.h"
#include "platform/display/XRandrDisplayLayout.h"
#include "platform/input/InputInjector.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/permissions/X11PermissionProbe.h"
#include "platform/runtime/KeptTask.h"
#include "platform/runtime/Runtime.h"
#include "platform/websession/CallbackServer.h"
#include "platform/websession/UrlOpener.h"
#include "session/RTCCoordinator.h"
#include "session/control/RemoteControl.h"
#include "session/filetransfer/FileTransferCoordinator.h"
#include "signalling/AccessCodeStore.h"
#include "signalling/AuthTokenSource.h"
#include "signalling/IdentityCoordinator.h"
#include "signalling/ServerManager.h"
#include "signalling/SignalSession.h"
#include "signalling/SocketClientConnection.h"
#include "ui/UiActions.h"

#include <QObject>

#include <boost/url/url.hpp>

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <vector>

namespace korvalinth {

// The composition root: it builds every state object and service, in a fixed
// order, and holds them for the life of the process. Main thread.
class AppEnvironment : public QObject {
    Q_OBJECT
    Q_PROPERTY(korvalinth::IdentityState* identity READ identityObject CONSTANT)
    Q_PROPERTY(korvalinth::SocketState* socket READ socketObject CONSTANT)
    Q_PROPERTY(korvalinth::RoomState* room READ roomObject CONSTANT)
    Q_PROPERTY(korvalinth::FileTransferState* fileTransfer READ fileTransferObject CONSTANT)
    Q_PROPERTY(korvalinth::SettingsState* settings READ settingsObject CONSTANT)
    Q_PROPERTY(korvalinth::AuthState* authState READ authStateObject CONSTANT)
    Q_PROPERTY(korvalinth::DeviceInfo* deviceInfo READ deviceInfoObject CONSTANT)
    Q_PROPERTY(korvalinth::TrayMenu* tray READ trayObject CONSTANT)
    Q_PROPERTY(korvalinth::FloatingWindowController* floating READ floatingObject CONSTANT)
    Q_PROPERTY(korvalinth::PermissionsMonitor* permissions READ permissionsObject CONSTANT)
    Q_PROPERTY(korvalinth::Updater* updater READ updaterObject CONSTANT)
    // The screens' buttons start their service calls through this.
    Q_PROPERTY(QObject* actions READ actions CONSTANT)
    // The built-in console's host, which the Console URL setting replaces.
    Q_PROPERTY(QString defaultConsoleHost READ defaultConsoleHost CONSTANT)
    // The diagnostics screen starts its runs through this.
    Q_PROPERTY(QObject* diagnostics READ diagnosticsLauncher CONSTANT)
    // What the "Launch at login" switch starts, as its row tells it.
    Q_PROPERTY(QString launchAtLoginHint READ launchAtLoginHint CONSTANT)

public:
    // `signalServers` are the signalling servers to choose from, best first.
    explicit AppEnvironment(runtime::Runtime& runtime,
                            std::vector<boost::urls::url> signalServers = builtInSignalServers());

    static std::vector<boost::urls::url> builtInSignalServers();

    // Runs the start-up sequence; the main window calls it once, when first shown.
    Q_INVOKABLE void start();

    // Ends the host in order, then leaves the main loop with status 0: no new
    // link is taken, transfers end (their part files deleted), the peer
    // session and the signalling connection close. No message goes to the
    // controller ("bye", "file:cancel"): it sees the session close. Only the
    // first call counts; the status-bar Quit calls it.
    Q_INVOKABLE void quit();
    bool isQuitting() const noexcept { return quitting_; }
    // The most the orderly part of the quit may take.
    static constexpr std::chrono::milliseconds quitLimit{1500};

    // The standard user-defaults store, at its standard location.
    UserDefaults& defaults() noexcept { return defaults_; }

    QObject* actions() noexcept { return &actions_; }
    static QString defaultConsoleHost();
    // The program an autostart entry runs: the install layout's launcher,
    // which outlives updates, or else this program.
    static QString launchAtLoginProgram();
    // A program in a build tree is a developer's run: at login it starts
    // without the local servers that tools/run gave it.
    static QString launchAtLoginHint();

    // What a diagnostics run uses of the application.
    diagnostics::DiagnosticsEnvironment diagnosticsEnvironment();

    // Brings the main window forward (the floating window's button, the
    // status-bar menu).
    Q_INVOKABLE void showMainWindow();

    // True while a room is current or a file transfer is busy: an update's
    // install waits then.
    bool isUpdateInstallBlocked() const;
    // The start of the new version that an installed update asked for, to
    // happen once the host has ended; nothing otherwise.
    const std::optional<update::Relaunch>& pendingRelaunch() const noexcept { return relaunch_; }
    // This process was started because a newer version did not start: logged,
    // and that version is not installed again. Before start.
    void relaunchFailed(const update::Relaunch::Failure& failure);

Q_SIGNALS:
    // The main window is wanted in front: Korvalinth was launched again while
    // this host runs, or the user asked for it outside the window.
    void windowRequested();
    // The quit has begun.
    void quitStarted();

private:
    JsonFileDefaults defaults_;

public:
    // Built in this order, each with its initial values.
    IdentityState identity;
    SocketState socket;
    RoomState room;
    FileTransferState fileTransfer;
    SettingsState settings;
    AuthState authState;
    AppLogger& logger;
    DeviceInfo deviceInfo;
    HTTPClient httpClient;
    NetworkMonitor networkMonitor;
    PowerMonitor powerMonitor;
    TrayMenu tray;
    FloatingWindowController floating;
    Updater updater;

private:
    permissions::X11PermissionProbe permissionProbe_;

public:
    PermissionsMonitor permissions;
    ServerManager serverManager;

private:
    // What the sign-in service needs of the desktop: the keychain, the
    // browser, and the socket on which the browser's callback comes back.
    keychain::SecretServiceKeychain keychain_;
    websession::DesktopUrlOpener browser_;
    websession::CallbackServer signInCallbacks_;

public:
    AuthService authService;

private:
    AuthTokenSource tokens_;
    SocketClientConnection socketClient_;

public:
    SignalSession signal;

private:
    AccessCodeStore accessCodes_;

public:
    IdentityCoordinator identityCoordinator;

private:
    AccessCodeRotation accessCodeRotation_;
    LaunchAtLogin launchAtLogin_;

private:
    // The desktop that the remote session shows and drives.
    display::XRandrDisplayLayout displayLayout_;
    std::unique_ptr<input::InputInjector> input_;
    clipboard::QtClipboard clipboard_;
    std::shared_ptr<session::RemoteControl> remoteControl_;

public:
    std::shared_ptr<session::FileTransferCoordinator> files;
    std::shared_ptr<session::RTCCoordinator> rtc;

private:
    IdentityState* identityObject() { return &identity; }
    SocketState* socketObject() { return &socket; }
    RoomState* roomObject() { return &room; }
    FileTransferState* fileTransferObject() { return &fileTransfer; }
    SettingsState* settingsObject() { return &settings; }
    AuthState* authStateObject() { return &authState; }
    DeviceInfo* deviceInfoObject() { return &deviceInfo; }
    TrayMenu* trayObject() { return &tray; }
    FloatingWindowController* floatingObject() { return &floating; }
    PermissionsMonitor* permissionsObject() { return &permissions; }
    Updater* updaterObject() { return &updater; }

    void setUpUpdates();
    awaitable<void> startSequence();
    awaitable<void> quitSequence();
    awaitable<void> installCallbacks();
    awaitable<void> registerWhenReady();
    awaitable<void> registerWhenConnected();
    void startWatchers();
    // The autostart entry is the truth: the desktop's own start-up settings
    // may have removed it. From then on the switch writes or removes it.
    void followLaunchAtLogin();

    // The service operation behind each button; an absent one does nothing.
    ui::UiOperations uiOperations();

    runtime::Runtime& runtime_;
    // Part files older than this are left from an earlier run.
    const std::chrono::system_clock::time_point launchedAt_ = std::chrono::system_clock::now();
    bool quitting_ = false;
    std::optional<update::Relaunch> relaunch_;
    std::string failedRelease_;
    ui::UiActions actions_;
    // Two per run of start; they live as long as the environment.
    std::list<runtime::KeptTask> watchTasks_;
    diagnostics::DiagnosticsLauncher diagnosticsLauncher_;
    QObject* diagnosticsLauncher() noexcept { return &diagnosticsLauncher_; }
    // A main thread held by anything shows in the log.
    MainLoopWatchdog mainLoopWatchdog_{logger};
};

}  // namespace korvalinth
