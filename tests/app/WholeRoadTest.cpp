// The whole road of a remote session through the composition root, with the
// local console and signalling servers and a real browser: the host starts,
// the user signs in (a scripted browser at the console's login page and the
// "korvalinth:" callback), the host connects to signalling and registers its
// device; then the browser controller page walks the road of
// tests/support/ControllerRoad.h with the Device ID and Access Code the host
// shows; the user signs out. No log line of the whole road holds a secret.

#include "account/AuthTokenBundle.h"
#include "app/AppEnvironment.h"
#include "core/logging/LogStore.h"
#include "platform/clipboard/Clipboard.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "session/filetransfer/TransferFiles.h"
#include "support/ControllerRoad.h"
#include "support/MainThreadWatch.h"
#include "support/NodeServer.h"
#include "support/RunOnMain.h"
#include "support/TestHttp.h"

#include <QMetaObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace korvalinth {
namespace {

using namespace std::chrono_literals;

std::string randomWord() {
    std::random_device random;
    return std::to_string(random()) + std::to_string(random());
}

// Every line the host logged: its log files (all of this run) and the lines in memory.
std::string everyLogLine() {
    std::string lines;
    for (const auto& entry : std::filesystem::directory_iterator(LogStore::shared().logDirectory())) {
        std::ifstream in(entry.path(), std::ios::binary);
        lines.append(std::istreambuf_iterator<char>(in), {});
    }
    for (const auto& entry : LogStore::shared().entries()) lines += entry.message + "\n";
    return lines;
}

TEST(WholeRoadTest, SignInRegisterLinkDriveSwapFilesAndLeave) {
    testing::MainThreadWatch mainThread;
    QTemporaryDir config;
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1), 0);
    testing::NodeServer console("console-server.js", {"--test-control"});
    const std::string turnUser = "turn-user-" + randomWord(), turnCredential = "turn-secret-" + randomWord();
    testing::NodeServer signalling("signalling-server.js",
                                   {"--test-control", "--turn-credential", turnUser + ":" + turnCredential});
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
    // What must never stand in a log line, as it becomes known.
    std::map<std::string, std::string> secrets{{"TURN user name", turnUser}, {"TURN credential", turnCredential},
                                               {"clipboard text to the host", testing::kControllerClipboardText},
                                               {"clipboard text from the host", testing::kHostClipboardText}};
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
        {
            keychain::SecretServiceKeychain keychain(runtime.main());
            auto stored = testing::runOnMain(
                runtime, [&] { return keychain.read(TokenStore::defaultService(), TokenStore::defaultAccount); });
            auto bundle = AuthTokenBundle::decodeFromKeychain(stored.data);
            secrets["access token"] = bundle.accessToken;
            secrets["refresh token"] = bundle.refreshToken;
        }
        auto exchanges = testing::postJson(console.port(), "/test/received", boost::json::object{}).body.at("exchanges");
        ASSERT_FALSE(exchanges.as_array().empty());
        secrets["sign-in code"] = exchanges.at(0).at("code").as_string().c_str();
        secrets["PKCE verifier"] = exchanges.at(0).at("code_verifier").as_string().c_str();
        ASSERT_TRUE(testing::pumpUntil(
            [&] { return env.socket.isConnected() && testing::deviceOnline(signalling.port(), deviceId); }, 30s))
            << "the host did not register";

        auto downloads = session::TransferFiles::xdgDownloadsFolder();
        ASSERT_TRUE(downloads);
        clipboard::QtClipboard clipboard;
        testing::RoadHost host{env.room, env.fileTransfer, clipboard,
                               *downloads / "Korvalinth Incoming", [&] { env.files->acceptPendingOffer(); },
                               [&](std::filesystem::path file) { env.files->sendFile(std::move(file)); }};
        secrets["Access Code"] = *env.identity.accessCode();
        testing::walkControllerRoad(runtime, host, signalling.url() + "/controller", deviceId, *env.identity.accessCode());
        secrets["Access Code at the end"] = *env.identity.accessCode();

        QMetaObject::invokeMethod(env.actions(), "signOut");
        EXPECT_TRUE(testing::pumpUntil([&] { return env.authState.phase() == AuthState::Phase::loggedOut; }, 20s));
        testing::pumpUntil([] { return false; }, 500ms);  // the last lines reach the log store
        // Before the environment goes: the main loop must not run once it is gone.
        forgetHost();
    }
    runtime.stop();
    ::unsetenv("KORVALINTH_CONSOLE_URL");

    const auto lines = everyLogLine();
    EXPECT_NE(lines.find("v2 hello sent"), std::string::npos) << "the session's lines are not in the log";
    for (const auto& [what, secret] : secrets) {
        ASSERT_GE(secret.size(), 6u) << what;
        EXPECT_EQ(lines.find(secret), std::string::npos) << "a log line holds the " << what;
    }
}

}  // namespace
}  // namespace korvalinth
