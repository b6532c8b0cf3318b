// The whole road of a remote session through the composition root, with the
// local console and signalling servers and a real browser: the host starts,
// the user signs in (a scripted browser at the console's login page and the
// "korvalinth:" callback), the host connects to signalling and registers its
// device; then the browser controller page walks the road of
// tests/support/ControllerRoad.h with the Device ID and Access Code the host
// shows.

#include "app/AppEnvironment.h"
#include "platform/clipboard/Clipboard.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "session/filetransfer/TransferFiles.h"
#include "support/ControllerRoad.h"
#include "support/NodeServer.h"
#include "support/RunOnMain.h"
#include "support/TestHttp.h"

#include <QMetaObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

namespace korvalinth {
namespace {

using namespace std::chrono_literals;

TEST(WholeRoadTest, SignInRegisterLinkDriveSwapFilesAndLeave) {
    QTemporaryDir config;
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1), 0);
    testing::NodeServer console("console-server.js");
    testing::NodeServer signalling("signalling-server.js", {"--test-control"});
    ASSERT_EQ(::setenv("KORVALINTH_CONSOLE_URL", console.url().c_str(), 1), 0);
    // The scripted browser comes first on the path, as the desktop's xdg-open;
    // the sign-in callback reaches the host through the installed scheme handler.
    auto path = std::string(KORVALINTH_SOURCE_DIR "/tests/account/browser:") + std::getenv("PATH");
    ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
    ASSERT_EQ(std::system(KORVALINTH_SOURCE_DIR "/tools/install-scheme-handler " KORVALINTH_BINARY_DIR "/app/korvalinth"), 0);

    runtime::Runtime runtime;
    // No sign-in or Access Code from an earlier run before, none left for a later one after.
    auto forgetHost = [&] {
        keychain::SecretServiceKeychain keychain(runtime.main());
        testing::runOnMain(runtime, [&] { return keychain.remove(TokenStore::defaultService(), TokenStore::defaultAccount); });
        testing::runOnMain(runtime, [&] { return keychain.remove(AccessCodeStore::service(), AccessCodeStore::account); });
    };
    forgetHost();
    {
        AppEnvironment env(runtime, {boost::urls::url(signalling.url())});
        env.start();
        ASSERT_TRUE(testing::pumpUntil([&] { return env.authState.phase() == AuthState::Phase::loggedOut; }, 20s));
        ASSERT_TRUE(testing::pumpUntil([&] { return env.identity.deviceId() && env.identity.accessCode(); }, 20s))
            << "no Device ID";

        // The user presses Sign In; the host then connects as a host and registers.
        QMetaObject::invokeMethod(env.actions(), "signIn");
        ASSERT_TRUE(testing::pumpUntil([&] { return env.authState.phase() == AuthState::Phase::loggedIn; }, 30s));
        const std::string deviceId = *env.identity.deviceId();
        ASSERT_TRUE(testing::pumpUntil(
            [&] { return env.socket.isConnected() && testing::deviceOnline(signalling.port(), deviceId); }, 30s))
            << "the host did not register";

        auto downloads = session::TransferFiles::xdgDownloadsFolder();
        ASSERT_TRUE(downloads);
        clipboard::QtClipboard clipboard;
        testing::RoadHost host{env.room, env.fileTransfer, clipboard,
                               *downloads / "Korvalinth Incoming", [&] { env.files->acceptPendingOffer(); },
                               [&](std::filesystem::path file) { env.files->sendFile(std::move(file)); }};
        testing::walkControllerRoad(runtime, host, signalling.url() + "/controller", deviceId, *env.identity.accessCode());
        // Before the environment goes: the main loop must not run once it is gone.
        forgetHost();
    }
    runtime.stop();
    ::unsetenv("KORVALINTH_CONSOLE_URL");
}

}  // namespace
}  // namespace korvalinth
