// The screens with the application's own environment.

#include "RealEnvironmentHarness.h"
#include "ScreensTest.h"

#include "core/BuildInfo.h"

namespace korvalinth::ui {
namespace {

using namespace screenstest;

// The screens read the application's real state objects: their QML forms
// (phase names, null for absent values, records as objects, UTC dates) drive
// the same content.
class RealEnvironmentTest : public RealEnvironmentHarness<WindowHarness> {};

TEST_F(RealEnvironmentTest, StateObjectsDriveTheDeviceScreenAndTheErrorFace) {
    // No signalling server to choose from: the identity is not obtained.
    auto& env = environment_.emplace(rt_, std::vector<boost::urls::url>{});
    showWindow(&env);
    EXPECT_EQ(text("appVersion"), QStringLiteral("v") + QString::fromLatin1(applicationVersion()));

    // The start sequence restores the saved sign-in (there is none here) and
    // leaves the signalling session idle; the state written below is then the test's own.
    ASSERT_TRUE(pumpUntil([&] { return env.authState.phase() == AuthState::Phase::loggedOut; }, 10s));
    ASSERT_TRUE(pumpUntil(
        [] { return testing::loggedTimes("not signed in; host session requires login, skip connect") > 0; }, 10s));
    settle();
    EXPECT_TRUE(shown("signInButton"));

    env.authState.setUser(AuthUser{std::nullopt, std::string("Ada Lovelace"), std::nullopt});
    env.authState.setPhase(AuthState::Phase::loggedIn);
    env.identity.setDeviceId(std::string("123456789"));
    env.identity.setAccessCode(std::string("AB12CD"));
    env.socket.setIsConnected(true);
    env.socket.setServerURL(std::string("wss://signal.korvalinth.test/socket"));
    settle();
    EXPECT_EQ(text("accountLine"), "Ada Lovelace");
    EXPECT_EQ(text("deviceIdText"), "123456789");
    EXPECT_EQ(text("accessCodeText"), "AB12CD");
    EXPECT_EQ(text("connectionText"), "Signal connected");
    EXPECT_EQ(text("serverLabel"), "signal.korvalinth.test");
    EXPECT_TRUE(shown("idleHint"));

    env.room.setCurrentRoomId(std::string("room-7"));
    env.room.setSessionStartTime(std::chrono::system_clock::now() - std::chrono::seconds(3725));
    env.room.setPeerSessionIp(std::string("198.51.100.4"));
    env.room.setConnectionPermissions(ConnectionPermissions{true, false});
    env.fileTransfer.setReceiveProgress(FileTransferState::Progress{1'500'000, 3'000'000});
    settle();
    EXPECT_TRUE(pumpUntil([&] { return text("elapsedText").startsWith("01:02:0"); }, 1500ms))
        << text("elapsedText").toStdString();
    EXPECT_EQ(text("peerIpText"), "198.51.100.4");
    EXPECT_EQ(text("peerLocationText"), "—");
    EXPECT_FALSE(item("sendFileButton")->isEnabled());
    EXPECT_EQ(text("ReceivingBytes"), "1.5 MB / 3 MB");
    screenshot("real-environment-session");

    // A long name keeps its extension in sight.
    env.fileTransfer.setPendingOffer(
        FileTransferState::PendingOffer{"offer-9", "名前" + std::string(100, 'x') + ".txt", 1500});
    QObject* alert = find("incomingFileAlert");
    ASSERT_TRUE(pumpUntil([&] { return alert->property("opened").toBool(); }, 2s));
    EXPECT_TRUE(text("incomingFileMessage")
                    .startsWith(QString::fromUtf8("名前") + QString(28, u'x') + QChar(0x2026) + QString(25, u'x') +
                                ".txt (2 KB)"));
    screenshot("real-environment-incoming-file");
    env.fileTransfer.setPendingOffer(std::nullopt);
    EXPECT_TRUE(pumpUntil([&] { return !alert->property("visible").toBool(); }, 2s));

    env.socket.setConnectionError(std::string(""));
    settle();
    EXPECT_TRUE(shown("networkErrorView"));
    env.socket.setConnectionError(std::nullopt);
    env.socket.setRetryCount(2);
    settle();
    EXPECT_EQ(text("retryText"), "Retrying… (2)");
    env.socket.setRetryCount(0);
    settle();
    EXPECT_TRUE(shown("sessionStatusCard"));
}

// This test runs from a build tree, as tools/run's host does: the Launch at
// login row says what the entry would start.
TEST_F(RealEnvironmentTest, TheLaunchAtLoginRowOfABuildTreeSaysItStartsWithoutTheLocalServers) {
    auto& env = environment_.emplace(rt_, std::vector<boost::urls::url>{});
    showWindow(&env);
    click("sidebarRow_config");
    EXPECT_TRUE(textShown(QStringLiteral("Starts this build at login, without the local servers it runs with now")));
    screenshot("settings-from-a-build-tree");
}

}  // namespace
}  // namespace korvalinth::ui
