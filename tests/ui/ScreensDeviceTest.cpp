// The device screen: identity, access code, connection and incoming files.

#include "ScreensTest.h"

namespace korvalinth::ui {
namespace {

using namespace screenstest;

TEST_F(ScreensTest, DeviceScreenContentFollowsSignInPhase) {
    set("authState", "phase", QString("initializing"));
    showWindow();
    // While signing in, the hero stays and only its button gives way to the progress display. The
    // four parts checked in the inner loop appear in the last phase alone.
    const struct {
        QVariant phase;
        bool progress, hero, heroButton, signingIn, signedIn;
    } cases[] = {
        {QString("initializing"), true, false, false, false, false},
        {QString("loggedOut"), false, true, true, false, false},
        {QString("loggingIn"), false, true, false, true, false},
        {QString("loggedIn"), false, false, false, false, true},
    };
    // The phases run through one window, so each case also checks that the parts of the phase
    // before have gone.
    for (const auto& c : cases) {
        set("authState", "phase", c.phase);
        const std::string label = c.phase.toString().toStdString();
        EXPECT_EQ(shown("startupProgress"), c.progress) << label;
        EXPECT_EQ(shown("signInHero"), c.hero) << label;
        EXPECT_EQ(shown("signInButton"), c.heroButton) << label;
        EXPECT_EQ(shown("signingInProgress"), c.signingIn) << label;
        for (const char* part : {"accountBar", "connectionStatusRow", "identityCard", "idleHint"})
            EXPECT_EQ(shown(part), c.signedIn) << label << " " << part;
    }
}

TEST_F(ScreensTest, DeviceIdAndAccessCodeShowAbsenceMaskAndCopy) {
    showWindow();
    EXPECT_EQ(text("deviceIdText"), "482913");
    EXPECT_TRUE(shown("deviceIdCopyChip"));
    EXPECT_EQ(text("accessCodeText"), "K7Q2ZP");
    EXPECT_EQ(find("showHideButton")->property("help").toString(), "Hide code");
    EXPECT_EQ(find("showHideButton")->property("symbol").toString(), "eye");
    screenshot("device-signed-in-idle");

    click("showHideButton");
    // Six bullets, as many as the code has characters.
    EXPECT_EQ(text("accessCodeText"), QString(6, QChar(0x2022)));
    EXPECT_EQ(find("showHideButton")->property("help").toString(), "Show code");
    EXPECT_EQ(find("showHideButton")->property("symbol").toString(), "eye.slash");
    click("accessCodeCopyChip");
    // The mask changes only what is drawn; copying still gives the real code.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "K7Q2ZP");
    click("deviceIdCopyChip");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "482913");

    set("identity", "deviceId", QVariant());
    // The two absent forms differ for the device ID: null shows dashes, an empty string shows
    // nothing. Both hide the copy chip. For the access code, null and empty both show dashes.
    EXPECT_EQ(text("deviceIdText"), "------");
    EXPECT_FALSE(shown("deviceIdCopyChip"));
    set("identity", "deviceId", QString(""));
    EXPECT_EQ(text("deviceIdText"), "");
    EXPECT_FALSE(shown("deviceIdCopyChip"));
    for (const QVariant& code : {QVariant(), QVariant(QString(""))}) {
        set("identity", "accessCode", code);
        EXPECT_EQ(text("accessCodeText"), "------");
        EXPECT_FALSE(shown("accessCodeCopyChip"));
        EXPECT_FALSE(shown("showHideButton"));
    }
    // An absent value is drawn in the tertiary style, a present one in the primary.
    set("identity", "deviceId", QVariant());
    set("identity", "accessCode", QString("K7Q2ZP"));
    // Compares an absent ID with a present code, so the two must be set to these states first.
    EXPECT_NE(item("accessCodeText")->property("color"), item("deviceIdText")->property("color"));
}

TEST_F(ScreensTest, CopyChipCheckmarkEndsWithTheFirstPressReset) {
    showWindow();
    QObject* chip = find("deviceIdCopyChip");
    // Taken before the click, so the measured time cannot come out shorter than the time since the
    // press.
    const auto first = std::chrono::steady_clock::now();
    click("deviceIdCopyChip");
    EXPECT_TRUE(chip->property("copied").toBool());
    QTest::qWait(1000);
    // The checkmark is still on from the first press, so only the clipboard can show that the
    // second press copied again.
    QGuiApplication::clipboard()->setText("something else");
    click("deviceIdCopyChip");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "482913");
    ASSERT_TRUE(pumpUntil([&] { return !chip->property("copied").toBool(); }, 3s));
    const auto after = std::chrono::steady_clock::now() - first;
    // The first press's reset is due at about 1.2 s, and the second press comes about 1 s in. An
    // end between 1.15 and 2.1 s can therefore only be the first reset, with 50 ms allowed for
    // timer tolerance.
    EXPECT_GE(after, 1150ms);
    EXPECT_LT(after, 2100ms);  // the second press's reset would come at 2.2 s
}

TEST_F(ScreensTest, ConnectionRowShowsStateReconnectAndServer) {
    set("socket", "isConnected", false);
    showWindow();
    EXPECT_EQ(text("connectionText"), "Connecting…");
    EXPECT_TRUE(shown("reconnectButton"));
    // Renewing the code needs the connection, so the button is disabled until the socket is
    // connected.
    EXPECT_FALSE(item("renewButton")->isEnabled());
    screenshot("device-connecting");
    click("reconnectButton");
    EXPECT_TRUE(callsBecome({"reconnect:user requested"}));

    set("socket", "isConnected", true);
    EXPECT_EQ(text("connectionText"), "Signal connected");
    EXPECT_FALSE(shown("reconnectButton"));
    EXPECT_TRUE(item("renewButton")->isEnabled());
    EXPECT_EQ(text("serverLabel"), "signal.korvalinth.test");
    set("socket", "serverURL", QUrl("hostless-server"));
    // This URL parses as a bare path with no host, and the label then shows the whole of it. With
    // no URL at all the label disappears.
    EXPECT_EQ(text("serverLabel"), "hostless-server");
    set("socket", "serverURL", QVariant());
    EXPECT_FALSE(shown("serverLabel"));
}

TEST_F(ScreensTest, RenewStartsOneRotationAtATimeAndLogsItsFailure) {
    showWindow();
    QObject* screen = find("mainView");
    click("renewButton");
    // Falls while the first rotation is still running and must have no effect, which the single
    // recorded call below confirms.
    click("renewButton");
    EXPECT_TRUE(screen->property("refreshing").toBool());
    EXPECT_FALSE(item("renewButton")->isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return !screen->property("refreshing").toBool(); }, 3s));
    EXPECT_EQ(services_.calls, std::vector<std::string>{"rotateAccessCode"});
    EXPECT_TRUE(item("renewButton")->isEnabled());

    services_.rotateFails = true;
    // Taken before the click, because the store is shared and may already hold entries. The wait
    // below is for growth beyond this size, as the log entry may arrive after the refreshing flag
    // has dropped.
    const std::size_t before = LogStore::shared().entries().size();
    click("renewButton");
    ASSERT_TRUE(pumpUntil([&] { return !screen->property("refreshing").toBool(); }, 3s));
    ASSERT_TRUE(pumpUntil([&] { return LogStore::shared().entries().size() > before; }, 3s));
    const auto& entry = LogStore::shared().entries().back();
    EXPECT_EQ(entry.message, "refreshAccessCode failed: updateFailed: server busy");
    EXPECT_EQ(entry.level, LogStore::Level::error);
    EXPECT_EQ(entry.category, AppLogger::Category::signal);
    // A failed rotation leaves the old code on display.
    EXPECT_EQ(text("accessCodeText"), "K7Q2ZP");
}

TEST_F(ScreensTest, IncomingFileAlertAnswersInTheOrderGiven) {
    showWindow();
    QObject* alert = find("incomingFileAlert");
    const struct {
        const char* how;
        const char* expected;
    } cases[] = {{"accept", "accepted"}, {"decline", "rejected"}, {"escape", "rejected"}, {"withdrawn", nullptr}};
    for (const auto& c : cases) {
        // The coordinator's log keeps growing over the cases. Remembering its size here lets the
        // slice below hold this case's answers alone: with 1 entry before and 2 after, there is
        // one answer.
        const std::size_t logged = services_.coordinatorLog().size();
        // The coordinator needs a pending offer before the screen shows one, or the answer would
        // find nothing to settle.
        services_.offerPending();
        set("fileTransfer", "pendingOffer", offer("report.pdf", 2'500'000));
        // "opened" turns true only after the enter transition, so the buttons are in place when
        // they are clicked.
        ASSERT_TRUE(pumpUntil([&] { return alert->property("opened").toBool(); }, 2s)) << c.how;
        // The size is given in decimal units: 2,500,000 bytes are 2.5 MB.
        EXPECT_EQ(text("incomingFileMessage"),
                  "report.pdf (2.5 MB)\n\nSave to your Downloads/Korvalinth Incoming folder?");
        if (std::string(c.how) == "accept") {
            screenshot("incoming-file-alert");
            click("acceptButton");
        } else if (std::string(c.how) == "decline") {
            click("declineButton");
        } else if (std::string(c.how) == "escape") {
            QTest::keyClick(window_.get(), Qt::Key_Escape);
        } else {
            set("fileTransfer", "pendingOffer", QVariant());
        }
        // "visible" stays true through the exit transition, so this waits until the alert has
        // really gone.
        ASSERT_TRUE(pumpUntil([&] { return !alert->property("visible").toBool(); }, 2s)) << c.how;
        // A withdrawn offer gives no answer to wait for; that case relies on the settle below
        // before it checks that nothing was logged.
        if (c.expected) {
            ASSERT_TRUE(pumpUntil([&] { return services_.coordinatorLog().size() > logged; }, 2s)) << c.how;
        }
        settle();
        const auto log = services_.coordinatorLog();
        const std::vector<std::string> answers(log.begin() + static_cast<long>(logged), log.end());
        if (!c.expected) {
            EXPECT_TRUE(answers.empty()) << c.how;
            continue;
        }
        ASSERT_FALSE(answers.empty()) << c.how;
        EXPECT_EQ(answers.front(), c.expected) << c.how;
        // Closing the alert may send another answer after the first. That is accepted only if the
        // coordinator reports that nothing was pending, so the first answer is the one that
        // counts.
        for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_NE(answers[i].find("nothing pending"), std::string::npos);
        set("fileTransfer", "pendingOffer", QVariant());
    }
}

}  // namespace
}  // namespace korvalinth::ui
