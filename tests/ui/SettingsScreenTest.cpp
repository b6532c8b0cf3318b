// The settings screen and the permission views, over the real settings,
// updater and permission monitor objects in a stand-in environment, driven
// with real mouse and key events.

#include "SettingsScreenTest.h"

// A statically linked QML plugin has to be imported by its class name in the executable; otherwise
// nothing refers to it, and the linker may drop it together with the types it registers.
Q_IMPORT_QML_PLUGIN(Korvalinth_UiPlugin)

namespace korvalinth::ui {
namespace {

// ---- Basic ------------------------------------------------------------------

TEST_F(SettingsScreenTest, ANewSettingsScreenOpensOnBasicWithTheAboutFacts) {
    // The Advanced section is chosen first and the screen is then left. The second openSettings()
    // names no section, so Basic can only appear if the earlier choice was not kept.
    openSettings("sectionSegment_advanced");
    EXPECT_TRUE(shown("advancedConfigSection"));
    click("sidebarRow_main");
    openSettings();
    EXPECT_TRUE(shown("basicConfigSection"));
    EXPECT_EQ(text("versionText"), "v" + QString::fromStdString(deviceInfo_.appVersion()));
    EXPECT_EQ(text("osVersionText"), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(text("hostNameText"), "build-host");  // no pretty name: the kernel's host name
    // Plain text keeps the label from reading these values as markup, whatever characters the
    // system facts contain.
    for (const char* data : {"versionText", "osVersionText", "hostNameText"})
        EXPECT_EQ(item(data)->property("textFormat").toInt(), Qt::PlainText) << data;
}

// Text and colour are decided separately. A deferred installation replaces the text in whatever
// phase is listed, while the colour still comes from the phase: an error with a deferral shows the
// waiting text in red.
TEST_F(SettingsScreenTest, UpdateStatusTextFollowsThePhaseAndTheDeferral) {
    openSettings();
    using Kind = Updater::Phase::Kind;
    const struct {
        Updater::Phase phase;
        bool deferred;
        QString text;
        const char* colour;
    } cases[] = {
        {{Kind::idle, {}}, false, "", "secondaryText"},
        {{Kind::checking, {}}, false, "Checking…", "secondaryText"},
        {Updater::Phase::available("1.4.2"), false, "Update available: 1.4.2", "green"},
        {Updater::Phase::error("feed <b>unreachable</b>"), false, "Error: feed <b>unreachable</b>", "red"},
        {{Kind::noUpdate, {}}, false, "Up to date", "secondaryText"},
        {{Kind::downloading, {}}, false, "Downloading…", "secondaryText"},
        {{Kind::readyToInstall, {}}, false, "Ready to install", "green"},
        {{Kind::readyToInstall, {}}, true, "Install waits until the active session ends", "green"},
        {Updater::Phase::error("x"), true, "Install waits until the active session ends", "red"},
        {{Kind::idle, {}}, true, "Install waits until the active session ends", "secondaryText"},
    };
    for (const auto& c : cases) {
        // Phase and deferral are both written in each round, so no row depends on what the row
        // before it left behind.
        updater_.setPhase(c.phase);
        updater_.setInstallationDeferred(c.deferred);
        settle();
        // The label is hidden exactly when there is nothing to say, which in this table is idle
        // without a deferral. Text and colour are then not compared.
        EXPECT_EQ(shown("updateStatusText"), !c.text.isEmpty()) << c.text.toStdString();
        if (c.text.isEmpty()) continue;
        EXPECT_EQ(text("updateStatusText"), c.text);
        EXPECT_EQ(colour("updateStatusText"), theme(c.colour)) << c.text.toStdString();
    }
    // The error row above contains <b> tags that must appear literally, which holds only while the
    // label does not interpret rich text.
    EXPECT_EQ(item("updateStatusText")->property("textFormat").toInt(), Qt::PlainText);
    updater_.setPhase(Updater::Phase::available("1.4.2"));
    updater_.setInstallationDeferred(false);
    screenshot("settings-basic");
}

TEST_F(SettingsScreenTest, CheckForUpdatesFollowsCanCheckAndSwitchesReachTheFrameworkOnceItExists) {
    openSettings();
    // Before the updater is set up, a switch only stores its setting.
    click("autoDownloadSwitch");
    EXPECT_EQ(defaults_.boolValue("settings.autoDownloadUpdates"), false);
    EXPECT_FALSE(settings_.autoDownloadUpdates());
    click("checkForUpdatesButton");
    // Without a controller there is nothing to run the check, so the press must leave the phase at
    // idle and not stuck at checking.
    EXPECT_EQ(updater_.phase().kind, Updater::Phase::Kind::idle);

    auto framework = std::make_shared<RecordingFramework>();
    updater_.setController(framework);
    click("autoCheckSwitch");
    click("autoDownloadSwitch");
    // The download switch was turned off before the framework existed, so this click turns it on
    // again. The exact list also shows that the earlier click was not replayed when the controller
    // was set.
    EXPECT_EQ(framework->calls, (std::vector<std::string>{"checks:off", "downloads:on"}));
    EXPECT_EQ(defaults_.boolValue("settings.autoCheckUpdates"), false);
    EXPECT_EQ(defaults_.boolValue("settings.autoDownloadUpdates"), true);

    updater_.setCanCheck(false);
    settle();
    EXPECT_FALSE(enabled("checkForUpdatesButton"));
    updater_.setCanCheck(true);
    settle();
    ASSERT_TRUE(enabled("checkForUpdatesButton"));
    click("checkForUpdatesButton");
    EXPECT_EQ(framework->calls.back(), "check");
    EXPECT_EQ(text("updateStatusText"), "Checking…");

    // A change made elsewhere moves the switch.
    settings_.setAutoCheckUpdates(true);
    settle();
    // The switch was turned off by a click above and is now changed through the settings object.
    // If the click had replaced the binding on checked with a fixed value, the switch would stay
    // off here.
    EXPECT_TRUE(find("autoCheckSwitch")->property("checked").toBool());
}

// The two switches start from opposite defaults: one click turns launch at login on and the
// floating window off. The last step changes the setting from code and expects the switch to
// follow.
TEST_F(SettingsScreenTest, BehaviorSwitchesStoreTheirSettings) {
    openSettings();
    click("launchAtLoginSwitch");
    click("floatingWindowSwitch");
    EXPECT_EQ(defaults_.boolValue("settings.launchAtLogin"), true);
    EXPECT_EQ(defaults_.boolValue("settings.showFloatingWindow"), false);
    settings_.setLaunchAtLogin(false);
    settle();
    EXPECT_FALSE(find("launchAtLoginSwitch")->property("checked").toBool());
}

// ---- permissions ------------------------------------------------------------

TEST_F(SettingsScreenTest, BannerAndSettingsRowsFollowEachPermissionState) {
    showWindow(env_.get());
    // Before the first refresh both are unknown, which counts as missing.
    EXPECT_TRUE(shown("permissionsBanner"));
    EXPECT_TRUE(shown("bannerPermission_screenRecording"));
    EXPECT_TRUE(shown("bannerPermission_accessibility"));
    screenshot("permissions-banner-unknown");

    const struct {
        bool screen, input;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    // The rounds reuse one window and one monitor, so the four combinations also cover changes
    // from one state to the next, such as a permission that is granted and then lost.
    for (const auto& c : cases) {
        probe_.screenRecording = c.screen;
        probe_.accessibility = c.input;
        permissions_.refresh();
        const auto read = [](bool granted) { return granted ? PermissionsMonitor::Status::granted : PermissionsMonitor::Status::denied; };
        // The result of refresh() arrives later through the event loop. Both statuses must match
        // the probe before the views are read, or the checks could see the previous round's state.
        ASSERT_TRUE(pumpUntil([&] {
            return permissions_.screenRecording() == read(c.screen) && permissions_.accessibility() == read(c.input);
        }, 3s));
        // From the second round on the settings screen is still open, so the test has to go back
        // to the screen that holds the banner.
        click("sidebarRow_main");
        const std::string label = std::to_string(c.screen) + "/" + std::to_string(c.input);
        // The banner gives up its space only when both permissions are granted; with one missing
        // it stays and lists just that one.
        EXPECT_EQ(item("permissionsBanner")->implicitHeight() > 0, !(c.screen && c.input)) << label;
        EXPECT_EQ(shown("bannerPermission_screenRecording"), !c.screen) << label;
        EXPECT_EQ(shown("bannerPermission_accessibility"), !c.input) << label;
        if (!c.screen && c.input) screenshot("permissions-banner-screen-recording");

        openSettings();
        for (auto [key, granted] : {std::pair{"screenRecording", c.screen}, std::pair{"accessibility", c.input}}) {
            const std::string row = std::string("configPermission_") + key;
            EXPECT_EQ(text((row + "Badge").c_str()), granted ? "Granted" : "Not granted") << label << key;
            // The tone is compared as an #AARRGGBB string, the form that lets it be matched
            // against the theme's colour, including its alpha.
            EXPECT_EQ(find((row + "Badge").c_str())->property("tone").value<QColor>().name(QColor::HexArgb),
                      theme(granted ? "green" : "orange"));
            EXPECT_EQ(text((row + "Button").c_str()), granted ? "Open Settings" : "Grant") << label << key;
        }
    }
    screenshot("settings-permissions-granted");
}

// Follows a grant from the unknown state to both permissions granted. The button starts polling,
// the probe's answer changes while the poll runs, and the views must then catch up without another
// press.
TEST_F(SettingsScreenTest, GrantStartsThePollAndAGrantedPermissionLeavesTheBanner) {
    showWindow(env_.get());
    openSettings();
    EXPECT_EQ(text("configPermission_screenRecordingBadge"), "Unknown");
    EXPECT_EQ(find("configPermission_screenRecordingBadge")->property("tone").value<QColor>().name(QColor::HexArgb),
              theme("grey"));
    click("configPermission_screenRecordingButton");
    EXPECT_TRUE(permissions_.polling());
    // The settings pane opens (here: a re-check) soon after the press.
    EXPECT_TRUE(pumpUntil([&] { return text("configPermission_screenRecordingBadge") == "Not granted"; }, 2s));

    probe_.screenRecording = true;
    probe_.accessibility = true;
    // The test does not call refresh() after changing the probe, so the running poll has to notice
    // the new answers. It must also end by itself once nothing is missing.
    ASSERT_TRUE(pumpUntil([&] { return !permissions_.polling(); }, 3s));
    settle();
    EXPECT_EQ(text("configPermission_accessibilityBadge"), "Granted");
    click("configPermission_accessibilityButton");  // Open Settings: a re-check, no poll
    // Polling is for a permission that is still awaited. With a granted one the button only checks
    // once, so no poll may be left running.
    EXPECT_FALSE(permissions_.polling());
    click("sidebarRow_main");
    EXPECT_EQ(item("permissionsBanner")->implicitHeight(), 0);
}

// Each button acts on its own permission: the two are in different states, and
// each permission's settings step logs its own line.
TEST_F(SettingsScreenTest, EachPermissionsButtonsActOnThatPermission) {
    const std::string screenLine = "Screen Recording has no settings pane";
    const std::string inputLine = "Accessibility has no settings pane";
    const struct {
        bool screen, input;
        const char* button;
        const char* label;
        // The rows hold references to the two strings above, which therefore have to be declared
        // first and live as long as the table.
        const std::string& logs;
        const std::string& notLogs;
    } cases[] = {
        {false, true, "bannerPermission_screenRecordingGrant", "Grant", screenLine, inputLine},
        {true, false, "bannerPermission_accessibilityGrant", "Grant", inputLine, screenLine},
        {false, true, "configPermission_screenRecordingButton", "Grant", screenLine, inputLine},
        {false, true, "configPermission_accessibilityButton", "Open Settings", inputLine, screenLine},
        {true, false, "configPermission_accessibilityButton", "Grant", inputLine, screenLine},
        {true, false, "configPermission_screenRecordingButton", "Open Settings", screenLine, inputLine},
    };
    showWindow(env_.get());
    for (const auto& c : cases) {
        probe_.screenRecording = c.screen;
        probe_.accessibility = c.input;
        permissions_.refresh();
        // The row's button name decides the screen: the banner's buttons are on the main screen,
        // the configPermission ones in the settings.
        if (std::string(c.button).starts_with("banner")) click("sidebarRow_main");
        else openSettings();
        ASSERT_TRUE(shown(c.button)) << c.button;
        EXPECT_EQ(text(c.button), c.label) << c.button;
        // The log keeps lines from earlier rows, so the counts are taken just before the click.
        // Exactly one new line for this permission and none for the other show which one the
        // button reached.
        const int before = testing::loggedTimesStartingWith(c.logs);
        const int otherBefore = testing::loggedTimesStartingWith(c.notLogs);
        click(c.button);
        EXPECT_TRUE(pumpUntil([&] { return testing::loggedTimesStartingWith(c.logs) == before + 1; }, 2s))
            << c.button << " did not reach its permission";
        EXPECT_EQ(testing::loggedTimesStartingWith(c.notLogs), otherBefore) << c.button << " reached the other one";
        // Only Grant starts a poll; Open Settings acts on a permission that is already there.
        EXPECT_EQ(permissions_.polling(), std::string(c.label) == "Grant") << c.button;
        // One permission stays missing in every row, so the poll runs its full 30 * 50 ms = 1.5
        // seconds. Without this wait the Open Settings row after a Grant row would still see it
        // polling and fail.
        ASSERT_TRUE(pumpUntil([&] { return !permissions_.polling(); }, 3s));  // 30 rounds of 50 ms
    }
}

// A session that can never grant: the banner and the rows say why, and no
// button that would only check again is offered.
TEST_F(SettingsScreenTest, WhereTheSessionCannotGrantTheViewsSayWhyWithoutButtons) {
    using permissions::GrantLimit;
    const QString notX11 = "Screen sharing and remote input need an X11 session";
    const QString noXTest = "Remote input needs an X server with the XTest extension";
    // Without an X11 session both permissions are limited. Without the input extension only remote
    // input is, so a missing screen permission can still be granted and its text column is empty.
    const struct {
        GrantLimit limit;
        bool screen;
        QString subtitle, screenLimit, inputLimit;
    } cases[] = {
        {GrantLimit::notX11Session, false, notX11, notX11, notX11},
        {GrantLimit::noInputExtension, true, noXTest, "", noXTest},
        {GrantLimit::noInputExtension, false, noXTest, "", noXTest},
    };
    showWindow(env_.get());
    for (const auto& c : cases) {
        probe_.limit = c.limit;
        probe_.screenRecording = c.screen;
        probe_.accessibility = false;
        permissions_.refresh();
        const auto screenStatus = c.screen ? PermissionsMonitor::Status::granted : PermissionsMonitor::Status::denied;
        // Both conditions are needed. Between the second and third row the limit text stays the
        // same and only the screen status changes, so waiting for the limit alone would return at
        // once with the old state.
        ASSERT_TRUE(pumpUntil([&] {
            return QString::fromStdString(permissions_.accessibilityLimit()) == c.inputLimit &&
                   permissions_.screenRecording() == screenStatus;
        }, 3s));
        click("sidebarRow_main");
        const std::string label = std::to_string(int(c.limit)) + "/" + std::to_string(c.screen);
        EXPECT_EQ(text("permissionsBannerSubtitle"), c.subtitle) << label;
        // In the third row the banner offers Grant for the screen and none for input, so the limit
        // is applied per permission and not to the banner as a whole.
        EXPECT_EQ(shown("bannerPermission_screenRecordingGrant"), !c.screen && c.screenLimit.isEmpty()) << label;
        EXPECT_FALSE(shown("bannerPermission_accessibilityGrant")) << label;
        if (c.limit == GrantLimit::notX11Session) screenshot("permissions-banner-not-x11");

        openSettings();
        for (auto [key, limit, granted] : {std::tuple{"screenRecording", c.screenLimit, c.screen},
                                           std::tuple{"accessibility", c.inputLimit, false}}) {
            const std::string row = std::string("configPermission_") + key;
            // A limit matters only for a permission that is missing. The row then shows the reason
            // in place of its button; in all other cases the button stays.
            const bool limited = !granted && !limit.isEmpty();
            EXPECT_EQ(shown((row + "Limit").c_str()), limited) << label << key;
            if (limited) {
                EXPECT_EQ(text((row + "Limit").c_str()), limit) << label << key;
            }
            EXPECT_EQ(shown((row + "Button").c_str()), !limited) << label << key;
        }
        if (c.limit == GrantLimit::notX11Session) screenshot("settings-permissions-not-x11");
    }
    // Accessibility is still denied, but nothing prevents a grant any more, so the general
    // subtitle and the Grant button have to come back.
    probe_.limit = GrantLimit::none;
    permissions_.refresh();
    ASSERT_TRUE(pumpUntil([&] { return permissions_.accessibilityLimit().empty(); }, 3s));
    click("sidebarRow_main");
    EXPECT_EQ(text("permissionsBannerSubtitle"), "This computer cannot be controlled until both permissions are granted.");
    EXPECT_TRUE(shown("bannerPermission_accessibilityGrant"));
}

// ---- Network ----------------------------------------------------------------

TEST_F(SettingsScreenTest, ServerUrlIsTrimmedCheckedAndSavedOrRefusedWithItsReason) {
    settings_.setCustomSignalServer("");
    openSettings("sectionSegment_signal");
    // With no custom server the field shows the server in use.
    EXPECT_EQ(find("serverUrlField")->property("text").toString(), "https://signal.korvalinth.test:8443/");

    typeInto("serverUrlField", "     ");
    // Blank text counts as empty, and with no custom server saved there is nothing to clear, so
    // Save has no work to do.
    EXPECT_FALSE(enabled("saveServerButton"));

    const struct {
        const char* typed;
        bool saved;
        bool warned;
    } cases[] = {
        {"example.com", false, false},
        {"ftp://x", false, false},
        {"https://", false, false},
        {"  wss://signal.example.test/socket  ", true, false},
        {"http://signal.example.test:8791", true, true},
        {"ws://127.0.0.1:8791", true, false},
        {"http://localhost:8791", true, false},
    };
    for (const auto& c : cases) {
        calls_.clear();
        // The rows build on each other: a refused entry must leave whatever the last accepted one
        // stored, so the value is read before typing.
        const std::string before = stored("settings.customSignalServer");
        typeInto("serverUrlField", QString::fromUtf8(c.typed));
        EXPECT_EQ(shown("serverUrlWarning"), c.warned) << c.typed;
        ASSERT_TRUE(enabled("saveServerButton")) << c.typed;
        click("saveServerButton");
        // QString::trimmed() would also strip newlines, but the typed texts have only spaces at
        // their ends, so it gives the value the screen should store.
        const std::string trimmed = QString::fromUtf8(c.typed).trimmed().toStdString();
        if (c.saved) {
            EXPECT_EQ(stored("settings.customSignalServer"), trimmed);
            // The setting is stored by the time the click returns, while the call that switches
            // servers comes later through the event loop and has to be waited for.
            EXPECT_TRUE(pumpUntil([&] { return calls_.size() == 1; }, 2s));
            EXPECT_EQ(calls_, std::vector<std::string>{"signalServer:" + trimmed});
            EXPECT_FALSE(shown("serverUrlError")) << c.typed;
        } else {
            EXPECT_EQ(stored("settings.customSignalServer"), before) << c.typed;
            EXPECT_TRUE(shown("serverUrlError")) << c.typed;
            EXPECT_EQ(text("serverUrlError"), "Enter an absolute http, https, ws or wss URL with a host");
            // A refused URL must not start a switch. Settling first gives a wrong call the chance
            // to arrive before the list is checked.
            settle();
            EXPECT_TRUE(calls_.empty()) << c.typed;
        }
        if (c.warned) screenshot("settings-network-plain-http");
    }
    // The last row typed was a localhost address, so the warning from the plain http row must be
    // gone and not just hidden with its old text.
    EXPECT_EQ(text("serverUrlWarning"), "");

    // An empty field, with a manual server saved, returns to the automatic choice.
    typeInto("serverUrlField", "");
    ASSERT_TRUE(enabled("saveServerButton"));
    calls_.clear();
    click("saveServerButton");
    EXPECT_EQ(stored("settings.customSignalServer"), "");
    EXPECT_TRUE(pumpUntil([&] { return calls_.size() == 1; }, 2s));
    EXPECT_EQ(calls_, std::vector<std::string>{"signalServer:"});
    settle();
    EXPECT_FALSE(enabled("saveServerButton"));  // nothing left to clear
}

TEST_F(SettingsScreenTest, SaveShowsSavingUntilTheSwitchEndsAndReopeningShowsTheSavedServer) {
    // The switch is made to last 400 ms so that the busy label and the disabled button can be seen
    // before it ends.
    applyTakes_ = 400ms;
    openSettings("sectionSegment_signal");
    typeInto("serverUrlField", "wss://mine.example.test");
    click("saveServerButton");
    EXPECT_EQ(text("saveServerButton"), "Saving…");
    EXPECT_FALSE(enabled("saveServerButton"));
    EXPECT_TRUE(pumpUntil([&] { return text("saveServerButton") == "Save"; }, 3s));

    typeInto("serverUrlField", "unsaved edit");
    // Leaving the section discards the unsaved edit. On return the field is filled from the stored
    // setting again.
    click("sectionSegment_basic");
    click("sectionSegment_signal");
    EXPECT_EQ(find("serverUrlField")->property("text").toString(), "wss://mine.example.test");
}

TEST_F(SettingsScreenTest, CurrentRowShowsTheConnectionAndServer) {
    openSettings("sectionSegment_signal");
    EXPECT_EQ(colour("currentServerDot"), theme("green"));
    EXPECT_EQ(text("currentServerText"), "https://signal.korvalinth.test:8443/");
    // With the connection down and a null server URL the dot turns orange and the text falls back
    // to a dash, so no earlier address remains on show.
    state("socket")->setProperty("isConnected", false);
    state("socket")->setProperty("serverURL", QVariant());
    settle();
    EXPECT_EQ(colour("currentServerDot"), theme("orange"));
    EXPECT_EQ(text("currentServerText"), "—");
    EXPECT_EQ(item("currentServerText")->property("textFormat").toInt(), Qt::PlainText);
}

TEST_F(SettingsScreenTest, ConsoleUrlFieldWarnsOfPlainHttpToAnotherHostAsTyped) {
    openSettings("sectionSegment_signal");
    // The warning item exists even while it has no text.
    ASSERT_TRUE(item("consoleUrlWarning"));
    EXPECT_EQ(text("consoleUrlWarning"), "");
    const struct {
        const char* typed;
        bool warned;
    } cases[] = {
        {"  http://console.example.test:8790  ", true},
        {"https://console.example.test", false},
        {"http://127.0.0.1:8790", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        // The warning is checked without pressing Save. The first row has spaces around its URL
        // and still warns, so the text is trimmed before it is judged.
        typeInto("consoleUrlField", QString::fromUtf8(c.typed));
        EXPECT_EQ(!text("consoleUrlWarning").isEmpty(), c.warned) << c.typed;
        if (c.warned) {
            EXPECT_EQ(text("consoleUrlWarning"), "Not encrypted: the sign-in will travel in the clear to this host");
            EXPECT_TRUE(shown("consoleUrlWarning"));
            EXPECT_EQ(item("consoleUrlWarning")->property("textFormat").toInt(), Qt::PlainText);
            screenshot("settings-network-plain-http-console");
        }
    }
}

TEST_F(SettingsScreenTest, ConsoleUrlIsStoredAsTypedAndLoginStatusFollowsThePhase) {
    // A saved console gives the first step something to clear: the empty field must then be stored
    // and passed on as an empty address.
    settings_.setCustomConsoleServer("https://old-console.test");
    openSettings("sectionSegment_signal");
    EXPECT_EQ(find("consoleUrlField")->property("text").toString(), "https://old-console.test");
    typeInto("consoleUrlField", "");
    ASSERT_TRUE(enabled("saveConsoleButton"));
    click("saveConsoleButton");
    EXPECT_EQ(stored("settings.customConsoleServer"), "");
    EXPECT_TRUE(pumpUntil([&] { return calls_ == std::vector<std::string>{"console:"}; }, 2s));
    typeInto("consoleUrlField", "  https://console.example.test/  ");
    click("saveConsoleButton");
    // The spaces around the URL are dropped, but the trailing slash is kept, and the same text is
    // passed on to the service.
    EXPECT_EQ(stored("settings.customConsoleServer"), "https://console.example.test/");
    EXPECT_TRUE(pumpUntil([&] { return calls_.size() == 2; }, 2s));
    EXPECT_EQ(calls_.back(), "console:https://console.example.test/");

    QObject* auth = state("authState");
    // A null phase shows an ellipsis. When logged out, an error takes the place of the usual text.
    // When logged in, only the email is shown: a user with just a name reads "signed in".
    const struct {
        QVariant phase, user, error;
        QString text;
    } cases[] = {
        {QVariant(), QVariant(), QVariant(), "…"},
        {"loggedOut", QVariant(), QVariant(), "not signed in"},
        {"loggedOut", QVariant(), "The browser sign-in failed.", "The browser sign-in failed."},
        {"loggingIn", QVariant(), QVariant(), "signing in…"},
        {"loggedIn", QVariantMap{{"email", "ada@example.test"}}, QVariant(), "ada@example.test"},
        {"loggedIn", QVariantMap{{"name", "Ada"}}, QVariant(), "signed in"},
    };
    for (const auto& c : cases) {
        // All three properties are written for each row, nulls included; otherwise the error of
        // one row would still be set in the next.
        auth->setProperty("phase", c.phase);
        auth->setProperty("user", c.user);
        auth->setProperty("loginError", c.error);
        settle();
        EXPECT_EQ(text("loginStatusText"), c.text);
    }
    EXPECT_EQ(item("loginStatusText")->property("textFormat").toInt(), Qt::PlainText);
    const QString hint = QString::fromUtf8("device-auth 后端;留空=生产 console.korvalinth.test。改后重新登录生效");
    EXPECT_TRUE(find("consoleUrlField")->property("placeholderText").toString() == QString::fromUtf8("https://… (留空=生产)"));
    EXPECT_TRUE(textShown(hint));
}

TEST_F(SettingsScreenTest, ProxyAddressIsStoredAsTypedAndSaveOnlyShowsSavingBriefly) {
    openSettings("sectionSegment_signal");
    // The address can be edited only while the proxy is switched on, but Save stays available
    // either way.
    EXPECT_FALSE(enabled("proxyAddressField"));
    EXPECT_TRUE(enabled("saveProxyButton"));
    click("saveProxyButton");
    EXPECT_EQ(text("saveProxyButton"), "Saving…");
    EXPECT_TRUE(pumpUntil([&] { return text("saveProxyButton") == "Save"; }, 1s));

    click("proxyEnabledSwitch");
    EXPECT_EQ(defaults_.boolValue("settings.proxyEnabled"), true);
    ASSERT_TRUE(enabled("proxyAddressField"));
    typeInto("proxyAddressField", "http://u:p@proxy.test:3128");
    // No press of Save comes between typing and this check: the address is stored by the typing
    // itself, including any credentials in it.
    EXPECT_EQ(stored("settings.proxyServer"), "http://u:p@proxy.test:3128");
    EXPECT_EQ(text("proxyNote"), QString::fromUtf8("代理目前仅持久化设置;URLSession 自动注入将在后续接入。"));
    screenshot("settings-network");
}

// ---- Advanced ---------------------------------------------------------------

TEST_F(SettingsScreenTest, RotationPickerShowsOnlyAStoredOptionAndStoresTheChoice) {
    // Seven minutes is not among the options. The picker must then show no choice at all, index -1
    // and an empty text, and not pretend that some other option is stored.
    settings_.setPasswordRotationMinutes(7);
    openSettings("sectionSegment_advanced");
    QObject* picker = find("rotationPicker");
    EXPECT_EQ(picker->property("currentIndex").toInt(), -1);
    EXPECT_EQ(picker->property("displayText").toString(), "");

    click("rotationPicker");
    QObject* popup = picker->property("popup").value<QObject*>();
    // The list's items can be clicked reliably only once the popup has finished opening, so the
    // test waits for opened and not just for the click to return.
    ASSERT_TRUE(pumpUntil([&] { return popup->property("opened").toBool(); }, 2s));
    QQuickItem* thirty = nullptr;
    // Searches the item tree depth first and keeps the first match. The function calls itself, so
    // it needs a named std::function captured by reference.
    const std::function<void(QQuickItem*)> look = [&](QQuickItem* at) {
        if (!thirty && at->property("text").toString() == "30 min") thirty = at;
        for (QQuickItem* child : at->childItems()) look(child);
    };
    // A popup is not an item itself; the options hang below its content item, which is why the
    // search starts there.
    look(popup->property("contentItem").value<QQuickItem*>());
    ASSERT_TRUE(thirty);
    // The click goes to the window, so the centre of the option is first mapped from its own
    // coordinates to the scene's.
    QTest::mouseClick(window_.get(), Qt::LeftButton, {},
                      thirty->mapToScene(QPointF(thirty->width() / 2, thirty->height() / 2)).toPoint());
    settle();
    EXPECT_EQ(defaults_.number("settings.passwordRotationMinutes"), 30.0);
    EXPECT_EQ(picker->property("displayText").toString(), "30 min");
    settings_.setPasswordRotationMinutes(5);
    settle();
    // A value set from code must still reach the picker after the user has made a choice in it.
    EXPECT_EQ(picker->property("displayText").toString(), "5 min");

    click("allowRemoteControlSwitch");
    click("allowFileTransferSwitch");
    EXPECT_EQ(defaults_.boolValue("settings.allowRemoteControlByDefault"), false);
    EXPECT_EQ(defaults_.boolValue("settings.allowFileTransferByDefault"), false);
    click("sectionSegment_basic");
    click("sectionSegment_advanced");
    // Changing sections and coming back must show the stored value and not the switch's default,
    // which is on.
    EXPECT_FALSE(find("allowFileTransferSwitch")->property("checked").toBool());
    screenshot("settings-advanced");
}

// ---- the application's own environment --------------------------------------

class SettingsRealEnvironmentTest : public RealEnvironmentHarness<SettingsHarness> {};

TEST_F(SettingsRealEnvironmentTest, SavedServerBecomesTheManualChoiceAndAnEmptyOneReturnsToTheBuiltInServers) {
    auto& env = environment_.emplace(rt_, std::vector<boost::urls::url>{});
    showWindow(&env);
    // The start sequence must have finished restoring the sign-in before the test acts, or its own
    // changes could mix with the test's.
    ASSERT_TRUE(pumpUntil([&] { return env.authState.phase() == AuthState::Phase::loggedOut; }, 10s));
    click("sidebarRow_config");
    click("sectionSegment_signal");
    typeInto("serverUrlField", " wss://mine.example.test/socket ");
    click("saveServerButton");
    // The label returns to Save when the switch has ended, so the stored server choice can be read
    // after this point.
    ASSERT_TRUE(pumpUntil([&] { return text("saveServerButton") == "Save"; }, 5s));
    EXPECT_EQ(env.defaults().string("settings.customSignalServer"), "wss://mine.example.test/socket");
    // Saving writes two things: the text of the setting and the server choice with its manual
    // flag. The surrounding spaces are in neither.
    EXPECT_EQ(env.defaults().string("signalServer.url"), "wss://mine.example.test/socket");
    EXPECT_EQ(env.defaults().boolValue("signalServer.isManual"), true);

    typeInto("serverUrlField", "");
    click("saveServerButton");
    // Returning to the built-in servers removes the manual flag and the URL altogether, so the
    // test waits for the key to be absent and not for it to be false.
    ASSERT_TRUE(pumpUntil([&] { return !env.defaults().object("signalServer.isManual"); }, 5s));
    EXPECT_EQ(env.defaults().string("settings.customSignalServer"), "");
    EXPECT_FALSE(env.defaults().object("signalServer.url"));
    // The empty setting is still a stored key, so it is removed to leave the defaults without it.
    env.defaults().remove("settings.customSignalServer");
}

TEST_F(SettingsRealEnvironmentTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
    const QString entry = LaunchAtLogin::standardFolder() + "/korvalinth.desktop";
    // An entry left by an earlier run would make the setting look true at the start, so the test
    // begins without one.
    QFile::remove(entry);
    auto& env = environment_.emplace(rt_, std::vector<boost::urls::url>{});
    env.settings.setLaunchAtLogin(true);  // a stale setting: the missing entry wins at start
    showWindow(&env);
    ASSERT_TRUE(pumpUntil([&] { return env.authState.phase() == AuthState::Phase::loggedOut; }, 10s));
    EXPECT_FALSE(env.settings.launchAtLogin());
    click("sidebarRow_config");
    click("launchAtLoginSwitch");
    ASSERT_TRUE(QFile::exists(entry));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The entry must start the running program by its full path, in quotes so that a path with
    // spaces stays one argument. The newline right after the quote rules out further arguments.
    EXPECT_TRUE(file.readAll().contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"));
    click("launchAtLoginSwitch");
    // The second click has to undo both effects of the first: the file is deleted and the setting
    // is stored as off.
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_EQ(env.defaults().boolValue("settings.launchAtLogin"), false);
}

}  // namespace
}  // namespace korvalinth::ui
