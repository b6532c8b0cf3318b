/*
 * Builds the application's long-lived services, wires them to each other and takes them through
 * start and quit. The constructor hands each service references or closures to the ones it needs;
 * a coroutine on the main executor then restores the sign-in, prepares the identity and connects
 * signalling, with the callbacks between signalling, remote session, identity and sign-in
 * installed before the first connection. Requests from the interface arrive as the closures in
 * uiOperations. Quitting sets a flag that the start sequence also reads, stops signalling, session
 * and transfers within a time limit, and then leaves the Qt event loop.
 */
#include "app/AppEnvironment.h"

#include "app/SignalServerSwitch.h"
#include "app/Watchers.h"
#include "core/update/AppcastUpdater.h"
#include "platform/capture/X11DisplayCapture.h"
#include "platform/input/UnavailableInjector.h"
#include "platform/input/X11InputInjector.h"
#include "platform/runtime/LogText.h"
#include "platform/runtime/TaskFailures.h"
#include "platform/websession/BrowserWebAuthSession.h"
#include "session/PeerConnectionFactory.h"
#include "signalling/Payloads.h"

#include <QCoreApplication>

namespace korvalinth {

namespace {

// Only InputUnavailable is turned into the stand-by injector, so the application still starts
// without remote input; another exception leaves the constructor. The constructor later tells the
// two outcomes apart by the type of the returned object.
std::unique_ptr<input::InputInjector> makeInputInjector(const display::DisplayLayout& layout, AppLogger& logger) {
    try {
        return std::make_unique<input::X11InputInjector>(layout);
    } catch (const input::InputUnavailable& unavailable) {
        logger.error(std::string("remote input unavailable: ") + unavailable.what(), AppLogger::Category::rtc);
        return std::make_unique<input::UnavailableInjector>();
    }
}

// Reads a setting on the main thread at each call.
std::function<awaitable<bool>()> settingReader(runtime::MainExecutor main, SettingsState& settings,
                                               bool (SettingsState::*read)() const noexcept) {
    // The result may be awaited from another executor, since runOn carries the read to the main
    // one. A coroutine lambda keeps its captures in the closure and not in its own frame, so the
    // returned function must stay alive until the awaitable has finished, and the settings for as
    // long as the function is used.
    return [main, &settings, read]() -> awaitable<bool> {
        auto body = [&settings, read]() -> awaitable<bool> { co_return (settings.*read)(); };
        co_return co_await runtime::runOn(main, std::move(body));
    };
}

// Nobody is signed in to serve a controller once the host's owner signs out:
// the controller is told ("bye") while signalling still carries it.
awaitable<void> endRemoteSessionForSignOut(std::shared_ptr<session::RTCCoordinator> rtc) {
    // The coordinator is held by a shared pointer taken by value, so it lives until the disconnect
    // is done. Without a current room this does nothing, which lets both the user's sign-out and
    // the signed-out callback call it.
    if (auto room = rtc->currentRoomId()) co_await rtc->disconnect(*room, true);
}

}  // namespace

std::vector<boost::urls::url> AppEnvironment::builtInSignalServers() {
    std::vector<boost::urls::url> servers;
    // The url constructor throws on text that does not parse, so a malformed entry ends the call
    // instead of being left out of the list.
    for (const auto& text : signalling::signalServerURLs()) servers.emplace_back(text);
    return servers;
}

// Members are initialised in the order the class declares them, not the order of this list, so a
// member used by another's initializer must be declared before it. One case is input_: the
// session's availability function is a dynamic_cast on it, evaluated here and stored as a bool, so
// remote input is reported as available or unavailable for the whole run.
AppEnvironment::AppEnvironment(runtime::Runtime& runtime, std::vector<boost::urls::url> signalServers)
    : defaults_(JsonFileDefaults::standardLocation()),
      settings(defaults_),
      logger(AppLogger::shared()),
      httpClient(runtime.pool()),
      networkMonitor(runtime.pool()),
      powerMonitor(runtime.pool(), runtime.main()),
      tray([this] { showMainWindow(); }, [this] { quit(); }),
      floating(defaults_, room, settings),
      updater(std::make_unique<UpdateLaunchTracker>(defaults_)),
      permissions(permissionProbe_, logger),
      serverManager(runtime.pool(), std::move(signalServers),
                    [this](boost::urls::url server, std::chrono::steady_clock::duration timeout) {
                        return httpClient.health(std::move(server), timeout);
                    },
                    defaults_),
      keychain_(runtime.main()),
      browser_(runtime.pool()),
      authService(AuthService::Collaborators{runtime.pool(), runtime.main(), http::UrlSession::shared(),
                                             TokenStore(keychain_, TokenStore::defaultService(),
                                                        TokenStore::defaultAccount, logger),
                                             deviceInfo, authState, logger, defaults_,
                                             [this] {
                                                 // Each call makes a new browser session, while the
                                                 // browser and the callback server behind them are
                                                 // shared.
                                                 return std::make_unique<websession::BrowserWebAuthSession>(
                                                     browser_, signInCallbacks_);
                                             }},
                  settings.customConsoleServer().toStdString()),
      tokens_(authService),
      socketClient_(runtime.pool()),
      signal({runtime.pool(), runtime.main(), serverManager, tokens_, socketClient_, socket, room, logger}),
      accessCodes_(keychain_, defaults_, logger),
      identityCoordinator({runtime.pool(), runtime.main(), httpClient, serverManager, signal, deviceInfo, identity,
                           logger, defaults_, accessCodes_}),
      accessCodeRotation_({runtime.main(), settings, room, socket, identity, logger,
                           [this] { return identityCoordinator.rotateAccessCode(); },
                           [this] { return accessCodes_.changedAt(); }}),
      launchAtLogin_(LaunchAtLogin::standardFolder(), launchAtLoginProgram()),
      input_(makeInputInjector(displayLayout_, logger)),
      remoteControl_(std::make_shared<session::RemoteControl>(logger, *input_, displayLayout_, clipboard_)),
      files(session::FileTransferCoordinator::create(runtime.pool(), fileTransfer)),
      rtc(session::RTCCoordinator::create(
          runtime.pool(), runtime.main(),
          {PeerConnectionFactory::shared(), room, std::make_shared<capture::X11DisplayCapturer>(),
           [available = dynamic_cast<input::X11InputInjector*>(input_.get()) != nullptr] { return available; },
           remoteControl_, files})),
      runtime_(runtime),
      actions_(runtime.main(), uiOperations()),
      diagnosticsLauncher_([this] { return diagnosticsEnvironment(); }, runtime.main()) {
    // A callback server that cannot listen is logged but does not stop the application; only
    // sign-ins that need the callback are affected.
    if (!signInCallbacks_.listen())
        logger.error("sign-in callbacks unavailable: " + signInCallbacks_.errorText(), AppLogger::Category::signal);
    connect(&signInCallbacks_, &websession::CallbackServer::showWindowRequested, this,
            &AppEnvironment::windowRequested);
}

diagnostics::DiagnosticsEnvironment AppEnvironment::diagnosticsEnvironment() {
    return {runtime_.pool(), httpClient, settings, serverManager, tokens_, room, deviceInfo, webrtc::gstIceGathererFactory()};
}

// This runs while the constructor is still initialising members, so the closures capture only the
// environment and look up files, rtc and the others when they are invoked.
ui::UiOperations AppEnvironment::uiOperations() {
    ui::UiOperations operations;
    operations.signIn = [this] { return authService.signIn(); };
    operations.cancelSignIn = [this] { return authService.cancelSignIn(); };
    operations.signOut = [this]() -> awaitable<void> {
        // The session ends before the sign-out, because signing out leads to the callback that
        // reconnects signalling, and the "bye" needs the present connection.
        awaitable<void> ended = endRemoteSessionForSignOut(rtc);
        co_await std::move(ended);
        co_await authService.signOut();
    };
    operations.reconnect = [this](std::string reason) { return signal.reconnect(std::move(reason)); };
    operations.rotateAccessCode = [this] { return identityCoordinator.rotateAccessCode(); };
    // The file coordinator queues each request and returns at once.
    auto fileRequest = [this](void (session::FileTransferCoordinator::*request)()) {
        // The member pointer lets three requests without arguments share one wrapper. Calling the
        // operation only creates the awaitable; the request reaches the coordinator when that is
        // awaited.
        return [this, request]() -> awaitable<void> {
            ((*files).*request)();
            co_return;
        };
    };
    operations.acceptPendingOffer = fileRequest(&session::FileTransferCoordinator::acceptPendingOffer);
    operations.rejectPendingOffer = fileRequest(&session::FileTransferCoordinator::rejectPendingOffer);
    operations.cancelActiveTransfer = fileRequest(&session::FileTransferCoordinator::cancelActiveTransfer);
    operations.sendFile = [this](std::string path) -> awaitable<void> {
        files->sendFile(std::move(path));
        co_return;
    };
    operations.applySignalServer = [this](std::string server) -> awaitable<void> {
        // The switch and its closures are locals of this coroutine, so they last until apply has
        // finished. They give it the server choice, the current room with its disconnect, and the
        // stop and start of signalling, all without a dependency on this class.
        const SignalServerSwitch change{
            [this](std::optional<boost::urls::url> choice) {
                // An absent choice clears the manual server instead of setting one.
                return choice ? serverManager.setManualServer(std::move(*choice))
                              : serverManager.clearManualServer();
            },
            [this] { return rtc->currentRoomId(); },
            [this](std::string room) { return rtc->disconnect(std::move(room), true); },
            [this] { return signal.stop(); },
            [this] { return signal.start(); },
        };
        awaitable<void> applied = change.apply(std::move(server));
        co_await std::move(applied);
    };
    operations.applyConsoleServer = [this](std::string console) -> awaitable<void> {
        awaitable<void> updated = authService.updateConsoleBase(AuthService::consoleBaseFromSetting(std::move(console)));
        co_await std::move(updated);
    };
    return operations;
}

QString AppEnvironment::defaultConsoleHost() {
    return QString::fromStdString(std::string(AuthService::defaultConsoleURL().host()));
}

QString AppEnvironment::launchAtLoginProgram() {
    std::string whyNot;
    // The reason for a missing layout is dropped: running outside an installation is an ordinary
    // case here, answered with the path of the executable itself.
    if (auto layout = update::InstallLayout::ofRunningProgram(whyNot)) {
        return QString::fromStdString(layout->launcher().string());
    }
    return QCoreApplication::applicationFilePath();
}

QString AppEnvironment::launchAtLoginHint() {
    const std::filesystem::path program = QCoreApplication::applicationFilePath().toStdString();
    // Climbs from the program's folder towards the root, which has no relative path and so ends
    // the loop untested. For /home/dev/build/app/korvalinth it looks in /home/dev/build/app and
    // then finds the cache in /home/dev/build. With the error_code overload an unreadable folder
    // counts as one without the file.
    for (auto folder = program.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
        std::error_code error;
        if (std::filesystem::exists(folder / "CMakeCache.txt", error)) {
            return QStringLiteral("Starts this build at login, without the local servers it runs with now");
        }
    }
    return QStringLiteral("Start korvalinth when you sign in");
}

void AppEnvironment::followLaunchAtLogin() {
    auto reportFailure = [this] {
        logger.error("launch at login: " + runtime::logText(launchAtLogin_.errorText().toStdString(), 512),
                     AppLogger::Category::general);
    };
    // An entry written by an earlier version or from another place runs this program from now on.
    if (!launchAtLogin_.refresh()) reportFailure();
    // At startup the entry on disk decides and the setting follows it. The signal is connected
    // only afterwards, so this write does not run the handler below; from then on the setting
    // decides.
    settings.setLaunchAtLogin(launchAtLogin_.isEnabled());
    connect(&settings, &SettingsState::launchAtLoginChanged, this, [this, reportFailure] {
        const bool wanted = settings.launchAtLogin();
        if (launchAtLogin_.setEnabled(wanted)) return;
        reportFailure();
        // The setting goes back to what the entry really says, so the interface does not show a
        // choice that failed. If this runs the handler again, the wanted state is the one already
        // in place.
        settings.setLaunchAtLogin(launchAtLogin_.isEnabled());
    });
}

void AppEnvironment::showMainWindow() { Q_EMIT windowRequested(); }

void AppEnvironment::start() {
    // Returns before the sequence has run. The coroutine uses this object throughout, so the
    // environment must outlive it.
    asio::co_spawn(runtime_.main(), [this] { return startSequence(); }, runtime::loggedDetached("AppEnvironment.start"));
}

awaitable<void> AppEnvironment::startSequence() {
    logger.info("AppEnvironment.start", AppLogger::Category::general);
    files->removeStalePartFiles(launchedAt_);
    tray.install();
    followLaunchAtLogin();
    floating.setEnvironment(this);
    setUpUpdates();
    permissions.start();
    // Must come before signal.start(): a connection made without these callbacks would neither
    // register the device nor pass on links and room messages.
    co_await installCallbacks();
    co_await networkMonitor.start();
    co_await powerMonitor.start();
    // The session is restored before signalling starts, since the signal session takes its tokens
    // from the sign-in service.
    co_await authService.restoreSession();
    logger.info("IdentityCoordinator.bootstrap", AppLogger::Category::signal);
    co_await identityCoordinator.bootstrap();
    // A quit may have arrived during one of the awaits above, and its own coroutine stops
    // signalling. Starting it now would open the connection again during the shutdown.
    if (quitting_) co_return;
    co_await signal.start();
    startWatchers();
    accessCodeRotation_.start();
    // Reached only when each step above went through: a quit noticed earlier or an exception
    // leaves this launch unconfirmed.
    updater.confirmLaunch(update::AppBundle::main());
}

void AppEnvironment::relaunchFailed(const update::Relaunch::Failure& failure) {
    logger.error("Update relaunch failed; this version runs on: " + runtime::logText(failure.reason, 512),
                 AppLogger::Category::system);
    // setUpUpdates passes this on when it creates the update controller, so a failure has to be
    // recorded before start() for the controller to be created with it.
    failedRelease_ = failure.release;
}

bool AppEnvironment::isUpdateInstallBlocked() const {
    return room.currentRoomId().has_value() || fileTransfer.hasActivity();
}

// Once per process: a later run of start finds the controller in place.
void AppEnvironment::setUpUpdates() {
    if (updater.hasController()) return;
    update::AppcastUpdater::Environment framework{
        runtime_.main(),
        runtime_.pool(),
        http::UrlSession::shared(),
        update::UpdaterConfiguration::builtIn(),
        [](std::string& whyNot) { return update::InstallLayout::ofRunningProgram(whyNot); },
        deviceInfo.osVersionString(),
        [this](update::Relaunch relaunch) {
            // Stored before quit() begins. The running version shuts down in the ordinary orderly
            // way, and nothing is launched from here.
            relaunch_ = std::move(relaunch);
            quit();
        },
        update::AppBundle::main(),
        failedRelease_};
    // The two update settings are read once, at this point, whereas the block is a closure and
    // answers for the room and transfers at the moment it is asked.
    updater.setUp({settings.autoCheckUpdates(), settings.autoDownloadUpdates(),
                   [this] { return isUpdateInstallBlocked(); }, update::AppcastUpdater::factory(std::move(framework)),
                   runtime_.main()});
}

void AppEnvironment::quit() {
    if (quitting_) return;
    // Set before the signal goes out, so a slot that calls quit() again returns at once instead of
    // starting a second shutdown.
    quitting_ = true;
    Q_EMIT quitStarted();
    logger.info("AppEnvironment.quit", AppLogger::Category::general);
    auto orderly = [this]() -> awaitable<void> {
        try {
            // The limit keeps an unresponsive server or peer from holding the process open. A
            // standard exception from the sequence is logged, and the exit is posted all the same.
            co_await runtime::withTimeout(quitLimit, [this] { return quitSequence(); });
        } catch (const std::exception& failure) {
            logger.warning(std::string("AppEnvironment.quit: ") + failure.what(), AppLogger::Category::general);
        }
        logger.info("AppEnvironment.quit: done", AppLogger::Category::general);
        // Log lines reach the store on the main thread, in order: leaving the
        // loop after them keeps the last one.
        runtime::postToMainThread([] { QCoreApplication::exit(0); });
    };
    asio::co_spawn(runtime_.main(), std::move(orderly), runtime::loggedDetached("AppEnvironment.quit"));
}

// Signalling first, so that no new link comes in while the session ends.
awaitable<void> AppEnvironment::quitSequence() {
    co_await signal.stop();
    // Signalling has stopped by now, so the flag that is true for a sign-out, where a "bye" can
    // still be sent, is false here.
    if (auto room = rtc->currentRoomId()) co_await rtc->disconnect(*room, false);
    co_await files->endTransfers();
}

// The links through which lower services reach higher ones; a later run of
// start replaces each with an equal one.
awaitable<void> AppEnvironment::installCallbacks() {
    // Each callback is named before it is awaited on: the compiler in use
    // destroys the temporaries of a co_await expression twice.
    SignalSession::OnConnected onConnected = [this]() -> awaitable<void> {
        // Runs at each connection, not just the first. An identity that is not ready makes the
        // registration return normally, so the room is rejoined either way.
        co_await registerWhenReady();
        co_await rtc->rejoinRoom();
    };
    co_await signal.setOnConnected(std::move(onConnected));
    SignalSession::OnReadyToLink onReadyToLink = [rtc = rtc](signalling::ReadyToLinkPayload request,
                                                             SignalSession::AckHandler ack) {
        // This closure and the two below hold their own shared pointer to the coordinator, so it
        // stays alive as long as signalling can call them.
        return rtc->handleReadyToLink(std::move(request), std::move(ack));
    };
    co_await signal.setOnReadyToLink(std::move(onReadyToLink));
    SignalSession::OnRoomMessage onRoomMessage = [rtc = rtc](signalling::RoomMessageEnvelope envelope) {
        return rtc->handleRoomMessage(std::move(envelope.kind), std::move(envelope.room));
    };
    co_await signal.setOnRoomMessage(std::move(onRoomMessage));
    SignalSession::OnConnectionLost onConnectionLost = [rtc = rtc] { return rtc->signallingLost(); };
    co_await signal.setOnConnectionLost(std::move(onConnectionLost));

    // The opposite direction: the session sends messages and joins rooms through signalling. The
    // two permissions are read from the settings at each question, so a changed setting counts
    // from the next one. The closures hold a plain pointer to the environment, which must outlive
    // their use.
    session::RTCCoordinator::Callbacks callbacks;
    callbacks.sendRoomMessage = [this](std::string room, signalling::RoomMessageKind kind) {
        return signal.sendRoomMessage(std::move(room), std::move(kind));
    };
    callbacks.joinRoom = [this](std::string room) { return signal.joinRoom(std::move(room)); };
    callbacks.fileTransferLocallyEnabled =
        settingReader(runtime_.main(), settings, &SettingsState::allowFileTransferByDefault);
    callbacks.remoteControlLocallyEnabled =
        settingReader(runtime_.main(), settings, &SettingsState::allowRemoteControlByDefault);
    co_await rtc->install(std::move(callbacks));

    IdentityCoordinator::OnDeviceIdObtained onDeviceIdObtained = [this] { return registerWhenConnected(); };
    co_await identityCoordinator.setOnDeviceIdObtained(std::move(onDeviceIdObtained));

    // Also after a sign-out that the console forced, or a link taken while
    // the user's sign-out ran.
    AuthService::SignedOutCallback onSignedOut = [this]() -> awaitable<void> {
        awaitable<void> ended = endRemoteSessionForSignOut(rtc);
        co_await std::move(ended);
        // Comes after the disconnect, since a reconnect gives up the connection the "bye" travels
        // over.
        awaitable<void> reconnected = signal.reconnect("signed out");
        co_await std::move(reconnected);
    };
    co_await authService.setOnSignedOut(std::move(onSignedOut));
}

awaitable<void> AppEnvironment::registerWhenReady() {
    bool ready = co_await identityCoordinator.isReady();
    if (!ready) {
        // One attempt is made per call, and readiness is asked again afterwards, because the
        // attempt may end without an ID.
        co_await identityCoordinator.obtainMissingDeviceId();
        ready = co_await identityCoordinator.isReady();
    }
    if (!ready) {
        // Not final: when the Device ID arrives later, registerWhenConnected makes up for the
        // registration skipped here.
        logger.warning("Identity not ready, skip register", AppLogger::Category::signal);
        co_return;
    }
    co_await identityCoordinator.registerDevice();
    co_await identityCoordinator.identifyDevice();
}

// A Device ID that came after the connection: the registration its connect skipped.
awaitable<void> AppEnvironment::registerWhenConnected() {
    const auto phase = co_await signal.phase();
    // In another phase nothing is lost, because the next connection runs the connected callback,
    // which registers by itself.
    if (phase.kind == SignalSession::PhaseKind::connected || phase.kind == SignalSession::PhaseKind::inSession)
        co_await registerWhenReady();
}

void AppEnvironment::startWatchers() {
    // The reference is used only before the next emplace_back, which may move the elements if the
    // container grows. The watcher's closure captures the environment and not this reference.
    auto& network = watchTasks_.emplace_back();
    network.start("network restore watcher", runtime_.main(), [this]() -> awaitable<void> {
        // The stream is obtained inside the watcher's own coroutine, so startWatchers returns
        // without waiting for it. Both watchers end in the same signal.reconnect, differing only
        // in the events they wait for and the reason they pass.
        auto online = co_await networkMonitor.onlineStream();
        Reconnect reconnect = [this](std::string reason) { return signal.reconnect(std::move(reason)); };
        co_await watchNetworkRestore(std::move(online), std::move(reconnect));
    });
    auto& wake = watchTasks_.emplace_back();
    wake.start("system wake watcher", runtime_.main(), [this]() -> awaitable<void> {
        auto events = co_await powerMonitor.events();
        Reconnect reconnect = [this](std::string reason) { return signal.reconnect(std::move(reason)); };
        co_await watchSystemWake(std::move(events), std::move(reconnect));
    });
}

}  // namespace korvalinth
