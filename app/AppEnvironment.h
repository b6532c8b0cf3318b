#pragma once

#include "account/AuthService.h"
#include "core/device/DeviceInfo.h"
#include "core/http/HTTPClient.h"
#include "core/logging/AppLogger.h"
#include "core/monitors/NetworkMonitor.h"
#include "core/monitors/PowerMonitor.h"
#include "core/settings/SettingsState.h"
#include "core/state/AuthState.h"
#include "core/state/FileTransferState.h"
#include "core/state/IdentityState.h"
#include "core/state/RoomState.h"
#include "core/state/SocketState.h"
#include "platform/defaults/JsonFileDefaults.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/runtime/Runtime.h"
#include "platform/websession/CallbackServer.h"
#include "platform/websession/UrlOpener.h"
#include "ui/UiActions.h"

#include <QObject>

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
    // The screens' buttons start their service calls through this.
    Q_PROPERTY(QObject* actions READ actions CONSTANT)

public:
    explicit AppEnvironment(runtime::Runtime& runtime);

    // Runs the start-up sequence; the main window calls it once, when first shown.
    Q_INVOKABLE void start();

    // The standard user-defaults store, at its standard location.
    UserDefaults& defaults() noexcept { return defaults_; }

    QObject* actions() noexcept { return &actions_; }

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

private:
    // What the sign-in service needs of the desktop: the keychain, the
    // browser, and the socket on which the browser's callback comes back.
    keychain::SecretServiceKeychain keychain_;
    websession::DesktopUrlOpener browser_;
    websession::CallbackServer signInCallbacks_;

public:
    AuthService authService;

private:
    IdentityState* identityObject() { return &identity; }
    SocketState* socketObject() { return &socket; }
    RoomState* roomObject() { return &room; }
    FileTransferState* fileTransferObject() { return &fileTransfer; }
    SettingsState* settingsObject() { return &settings; }
    AuthState* authStateObject() { return &authState; }
    DeviceInfo* deviceInfoObject() { return &deviceInfo; }

    awaitable<void> startSequence();

    // The service operation behind each button; an absent one does nothing.
    ui::UiOperations uiOperations();

    runtime::Runtime& runtime_;
    ui::UiActions actions_;
};

}  // namespace korvalinth
