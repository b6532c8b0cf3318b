/*
 * Starts a console and a signalling server on this machine, runs the application against them
 * until a controller has linked to it, then hands the live set to a caller's function. Control
 * passes through sign-in, registration, the shown window and the controller's link in that order,
 * and the first stage that times out ends the run with a text naming it. An empty text means that
 * the caller's function was reached and returned. The process environment and the keychain entries
 * are shared with the application, so they are prepared before it is constructed.
 */
#include "support/LinkedHostRoad.h"

#include "account/TokenStore.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/runtime/ProcessHeap.h"
#include "support/RunOnMain.h"
#include "support/TestHttp.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTemporaryDir>

#include <cstdlib>

namespace korvalinth::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Runs before the application is constructed, so that a token or Access Code left by an earlier
// run cannot keep it from starting signed out, and again after the drive. The outcome of each
// removal is not checked.
void forgetHost(runtime::Runtime& runtime) {
    keychain::SecretServiceKeychain keychain(runtime.main());
    runOnMain(runtime, [&] { return keychain.remove(TokenStore::defaultService(), TokenStore::defaultAccount); });
    runOnMain(runtime, [&] { return keychain.remove(AccessCodeStore::service(), AccessCodeStore::account); });
}

// The shown main window of the application.
QQuickWindow* shownMainWindow() {
    for (auto* window : QGuiApplication::topLevelWindows()) {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        if (quick && quick->isVisible() && quick->isExposed()) return quick;
    }
    return nullptr;
}

std::string linkAndDrive(KorvalinthNativeApp& app, runtime::Runtime& runtime, const NodeServer& signalling,
                         const std::function<void(LinkedHost&)>& drive) {
    auto& env = app.environment();
    app.showWindow();
    if (!pumpUntil([&] { return env.authState.phase() == AuthState::Phase::loggedOut; }, 20s))
        return "the host did not start signed out";
    QMetaObject::invokeMethod(env.actions(), "signIn");
    if (!pumpUntil([&] { return env.authState.phase() == AuthState::Phase::loggedIn; }, 30s))
        return "the sign-in did not end signed in";
    // The order of the tests matters: the device id is dereferenced only once it is known to be
    // present.
    if (!pumpUntil([&] {
            return env.socket.isConnected() && env.identity.deviceId() && env.identity.accessCode() &&
                   deviceOnline(signalling.port(), *env.identity.deviceId());
        }, 30s))
        return "the host did not register with the signalling server";
    QPointer<QQuickWindow> window;
    // The result of the wait can be ignored because the predicate leaves its last find in the
    // pointer, null if no window was exposed within 10 s.
    pumpUntil([&] { return (window = shownMainWindow()); }, 10s);
    if (!window) return "the main window is not shown";

    WholeRoadController controller(runtime, json::object{{"url", signalling.url() + "/controller"},
                                                         {"deviceId", *env.identity.deviceId()},
                                                         {"accessCode", *env.identity.accessCode()}});
    auto linked = controller.waitFor("done", 90s);
    if (!linked || !linked->at("ok").as_bool())
        return "the controller did not link: " + (linked ? json::serialize(*linked) : "no answer");
    // Refers to locals of this function, so the drive must not keep it after returning.
    LinkedHost host{app, runtime, signalling, *window, controller};
    drive(host);
    return {};
}

}  // namespace

std::string withLinkedHost(const std::function<void(LinkedHost&)>& drive) {
    runtime::keepHeapArenasFew();  // as the host's main does
    QTemporaryDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
    NodeServer console("console-server.js", {"--test-control"});
    NodeServer signalling("signalling-server.js", {"--test-control"});
    ::setenv("KORVALINTH_CONSOLE_URL", console.url().c_str(), 1);
    // The scripted browser comes first on the path, as the desktop's xdg-open;
    // the sign-in callback reaches the host through the installed scheme handler.
    const std::string path = std::string(KORVALINTH_SOURCE_DIR "/tests/account/browser:") + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    if (std::system(KORVALINTH_SOURCE_DIR "/tools/install-scheme-handler " KORVALINTH_BINARY_DIR "/app/korvalinth"))
        return "the scheme handler could not be installed";
    std::string failure;
    runtime::Runtime runtime;
    forgetHost(runtime);
    {
        // The inner scope destroys the application while the runtime is still running; only then
        // is the runtime stopped.
        KorvalinthNativeApp app({boost::urls::url(signalling.url())});
        failure = linkAndDrive(app, runtime, signalling, drive);
        forgetHost(runtime);
    }
    runtime.stop();
    ::unsetenv("KORVALINTH_CONSOLE_URL");
    return failure;
}

}  // namespace korvalinth::testing
