// The root view: the error face, the sidebar and the window itself.

#include "ScreensTest.h"

#include <QtQml/QQmlEngineExtensionPlugin>

// In a static build the linker could drop the QML plugin, since no other code need refer to it;
// this macro makes that reference. It stands outside the namespaces because it declares a function
// that has to be found at global scope.
Q_IMPORT_QML_PLUGIN(Korvalinth_UiPlugin)

namespace korvalinth::ui {
namespace {

using namespace screenstest;

TEST_F(ScreensTest, ConnectionUnavailableFaceFollowsErrorTextThenRetryCount) {
    showWindow();
    // The error face appears for an error text that is not null or for a retry count above zero.
    // An empty text still counts, so an empty text with 0 retries shows the face and the detail
    // line, while null with -1 leaves the split view.
    const struct {
        QVariant error;
        int retries;
        bool errorScreen, detail, retryRow;
    } cases[] = {
        {QVariant(), 0, false, false, false},
        {QVariant(), -1, false, false, false},
        {QString(""), 0, true, true, false},
        {QVariant(), 1, true, false, true},
        {QString("Could not reach signal.korvalinth.test"), 0, true, true, false},
        {QString("websocket error"), 3, true, true, true},
    };
    for (const auto& c : cases) {
        set("socket", "connectionError", c.error);
        set("socket", "retryCount", c.retries);
        const std::string label = c.error.toString().toStdString() + "/" + std::to_string(c.retries);
        EXPECT_EQ(shown("networkErrorView"), c.errorScreen) << label;
        EXPECT_EQ(shown("splitView"), !c.errorScreen) << label;
        if (!c.errorScreen) continue;
        EXPECT_EQ(shown("connectionErrorText"), c.detail) << label;
        EXPECT_EQ(shown("retryRow"), c.retryRow) << label;
        if (c.detail) {
            EXPECT_EQ(text("connectionErrorText"), c.error.toString());
        }
        if (c.retryRow) {
            EXPECT_EQ(text("retryText"), QStringLiteral("Retrying… (%1)").arg(c.retries));
        }
    }
    set("socket", "connectionError", QString("Connection to the signalling server failed: the TLS handshake was "
                                             "refused by signal.korvalinth.test after 3 attempts <b>not bold</b>"));
    set("socket", "retryCount", 2);
    // Plain text format keeps the tags in the message as visible characters instead of turning
    // them into bold type.
    EXPECT_EQ(item("connectionErrorText")->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_LE(item("connectionErrorText")->width(), 360);
    screenshot("connection-unavailable");
}

TEST_F(ScreensTest, ReconnectOnErrorScreenStartsOneReconnectPerPress) {
    showWindow();
    set("socket", "connectionError", QString("unreachable"));
    click("errorReconnectButton");
    // Unlike the renew button, this one does not hold back a second press: two presses have to
    // give two entries.
    click("errorReconnectButton");
    EXPECT_TRUE(callsBecome({"reconnect:user tapped reconnect on error view",
                             "reconnect:user tapped reconnect on error view"}));
    EXPECT_TRUE(shown("networkErrorView"));
}

TEST_F(ScreensTest, ErrorScreenLeadsToSettingsAndLogsUntilTheDevicePageIsChosen) {
    showWindow();
    set("socket", "connectionError", QString("no healthy server"));
    click("errorOpenSettings");
    // The error is still set. Its face takes the place of the device page only, so the other pages
    // stay reachable and it returns when that page is chosen.
    EXPECT_TRUE(shown("ConfigView"));
    EXPECT_FALSE(shown("networkErrorView"));
    click("sidebarRow_logs");
    EXPECT_TRUE(shown("LogsView"));
    click("sidebarRow_main");
    EXPECT_TRUE(shown("networkErrorView"));
    set("socket", "connectionError", QVariant());
    EXPECT_TRUE(shown("mainView"));
}

TEST_F(ScreensTest, SidebarSelectsTabsAndCreatesEachPageAfresh) {
    showWindow();
    EXPECT_EQ(env_->property("startCount").toInt(), 1);
    EXPECT_TRUE(shown("mainView"));
    EXPECT_EQ(text("appTitle"), "korvalinth");
    EXPECT_EQ(text("appVersion"), "v0.1.0");
    EXPECT_TRUE(shown("appIcon"));

    click("sidebarRow_diagnostics");
    QObject* firstDiagnostics = find("NetworkDiagnosticsView");
    ASSERT_TRUE(firstDiagnostics);
    // This marks the one page object with a property of its own. A page created anew lacks it,
    // which is how the check after the return tells a fresh page from a kept one.
    firstDiagnostics->setProperty("seenBefore", true);
    EXPECT_FALSE(find("mainView"));
    click("sidebarRow_logs");
    EXPECT_TRUE(shown("LogsView"));
    EXPECT_FALSE(find("NetworkDiagnosticsView"));
    click("sidebarRow_diagnostics");
    EXPECT_TRUE(shown("NetworkDiagnosticsView"));
    EXPECT_FALSE(find("NetworkDiagnosticsView")->property("seenBefore").isValid());
    click("sidebarRow_config");
    EXPECT_TRUE(shown("ConfigView"));

    // No selection shows the Device page.
    find("rootView")->setProperty("selection", QString());
    settle();
    EXPECT_TRUE(shown("mainView"));

    // Hiding and showing the window must not run the start again, so the count stays at 1.
    window_->hide();
    window_->show();
    settle();
    EXPECT_EQ(env_->property("startCount").toInt(), 1);
}

TEST_F(ScreensTest, ClosingHidesTheWindowAndALaterLaunchShowsItAgain) {
    showWindow();
    window_->close();
    settle();
    EXPECT_FALSE(window_->isVisible());

    // The signal is raised by name on the environment. The same window object must reappear, so
    // closing may hide it but not destroy it.
    QMetaObject::invokeMethod(env_.get(), "windowRequested");
    EXPECT_TRUE(pumpUntil([&] { return window_->isVisible(); }, 2s));
    EXPECT_TRUE(shown("mainView"));
    EXPECT_EQ(env_->property("startCount").toInt(), 1);
}

TEST_F(ScreensTest, FloatingWindowRefreshesOnlyOnChangesOfRoomPresenceAndSetting) {
    set("room", "currentRoomId", QString("room-1"));
    showWindow();
    QObject* floating = state("floating");
    // The room was set before the window appeared, so the starting state adds nothing to the
    // count.
    EXPECT_EQ(floating->property("updateCount").toInt(), 0);
    set("room", "currentRoomId", QString("room-2"));
    // Moving from room-1 to room-2 changes the id but not whether there is a room, so no refresh
    // follows. Leaving the room then brings the count to 1, and entering room-3 to 2.
    EXPECT_EQ(floating->property("updateCount").toInt(), 0);
    set("room", "currentRoomId", QVariant());
    EXPECT_EQ(floating->property("updateCount").toInt(), 1);
    set("room", "currentRoomId", QString("room-3"));
    EXPECT_EQ(floating->property("updateCount").toInt(), 2);
    set("settings", "showFloatingWindow", false);
    EXPECT_EQ(floating->property("updateCount").toInt(), 3);
    set("settings", "showFloatingWindow", true);
    EXPECT_EQ(floating->property("updateCount").toInt(), 4);
    // The hooks hold on the other face too.
    set("socket", "retryCount", 1);
    set("room", "currentRoomId", QVariant());
    // The retry count of 1 has put up the error face, and leaving room-3 must still refresh, from
    // 4 to 5.
    EXPECT_EQ(floating->property("updateCount").toInt(), 5);
}

}  // namespace
}  // namespace korvalinth::ui
