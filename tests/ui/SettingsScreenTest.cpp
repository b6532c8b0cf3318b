// The settings screen and the permission views, over the real settings,
// updater and permission monitor objects in a stand-in environment, driven
// with real mouse and key events.

#include "app/AppEnvironment.h"
#include "core/device/DeviceInfo.h"
#include "core/logging/AppLogger.h"
#include "core/monitors/PermissionsMonitor.h"
#include "core/settings/SettingsState.h"
#include "core/update/Updater.h"
#include "platform/defaults/MemoryDefaults.h"
#include "platform/runtime/Timing.h"
#include "support/RunOnMain.h"
#include "support/LoggedLines.h"
#include "ui/UiActions.h"
#include "RealEnvironmentHarness.h"
#include "WindowHarness.h"

#include <QFile>

#include <QAccessible>
#include <QColor>
#include <QPalette>
#include <QtQml/QQmlEngineExtensionPlugin>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

Q_IMPORT_QML_PLUGIN(Korvalinth_UiPlugin)

namespace korvalinth::ui {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;

class SettableProbe : public permissions::PermissionProbe {
public:
    std::atomic<bool> screenRecording = false;
    std::atomic<bool> accessibility = false;
    std::atomic<permissions::GrantLimit> limit = permissions::GrantLimit::none;
    std::optional<bool> screenRecordingGranted() override { return screenRecording.load(); }
    std::optional<bool> accessibilityGranted() override { return accessibility.load(); }
    std::optional<permissions::GrantLimit> grantLimit() override { return limit.load(); }
};

// The update framework's updater, recording what the screen asks of it.
class RecordingFramework : public update::FrameworkUpdater, public update::UpdaterController {
public:
    std::vector<std::string> calls;
    bool canCheck = true;
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdates() override { calls.push_back("check"); }
    void setAutomaticallyChecksForUpdates(bool on) override { calls.push_back(std::string("checks:") + (on ? "on" : "off")); }
    void setAutomaticallyDownloadsUpdates(bool on) override {
        calls.push_back(std::string("downloads:") + (on ? "on" : "off"));
    }
    update::FrameworkUpdater& updater() override { return *this; }
    void launchConfirmed() override {}
};

// Types into a text field as a user does: the old text selected and erased first.
class SettingsHarness : public WindowHarness {
protected:
    void typeInto(const char* field, const QString& text) {
        click(field);
        QTest::keySequence(window_.get(), QKeySequence::SelectAll);
        QTest::keyClick(window_.get(), Qt::Key_Backspace);
        for (const QChar c : text) QTest::keyClick(window_.get(), c.toLatin1());
        settle();
    }
};

class SettingsScreenTest : public SettingsHarness {
protected:
    void SetUp() override {
        env_ = createFixtureEnv();
        ASSERT_TRUE(env_);
        UiOperations operations;
        operations.applySignalServer = [this](std::string server) -> awaitable<void> {
            calls_.push_back("signalServer:" + server);
            co_await runtime::sleepFor(applyTakes_);
        };
        operations.applyConsoleServer = [this](std::string console) -> awaitable<void> {
            calls_.push_back("console:" + console);
            co_return;
        };
        actions_ = std::make_unique<UiActions>(rt_.main(), std::move(operations));
        env_->setProperty("actions", QVariant::fromValue<QObject*>(actions_.get()));
        env_->setProperty("settings", QVariant::fromValue<QObject*>(&settings_));
        env_->setProperty("updater", QVariant::fromValue<QObject*>(&updater_));
        env_->setProperty("permissions", QVariant::fromValue<QObject*>(&permissions_));
        env_->setProperty("deviceInfo", QVariant::fromValue<QObject*>(&deviceInfo_));
    }

    void TearDown() override {
        window_.reset();
        rt_.stop();
    }

    void openSettings(const char* segment = nullptr) {
        if (!window_) showWindow(env_.get());
        click("sidebarRow_config");
        if (segment) click(segment);
        settle();
    }
    QObject* state(const char* name) { return env_->property(name).value<QObject*>(); }

    bool enabled(const char* name) {
        QQuickItem* found = item(name);
        return found && found->isEnabled();
    }
    QString colour(const char* name) { return find(name)->property("color").value<QColor>().name(QColor::HexArgb); }
    // The colours of Theme.qml.
    static QString theme(const std::string& name) {
        if (name == "green") return "#ff28a745";
        if (name == "orange") return "#fff08c00";
        if (name == "red") return "#ffe03131";
        if (name == "grey") return "#ff8e8e93";
        return "#9e1c1c1f";  // secondaryText
    }
    std::string stored(const char* key) { return defaults_.string(key).value_or("<absent>"); }

    runtime::Runtime rt_{2};
    MemoryDefaults defaults_;
    SettingsState settings_{defaults_};
    Updater updater_;
    SettableProbe probe_;
    PermissionsMonitor permissions_{probe_, AppLogger::shared(), 50ms};
    std::shared_ptr<platform::FixedSystemFacts> facts_ = [] {
        auto facts = std::make_shared<platform::FixedSystemFacts>();
        facts->osReleaseText = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n";
        facts->node = "build-host";
        return facts;
    }();
    DeviceInfo deviceInfo_{facts_};
    std::unique_ptr<QObject> env_;
    std::unique_ptr<UiActions> actions_;
    std::vector<std::string> calls_;
    std::chrono::milliseconds applyTakes_ = 0ms;
};

// ---- Basic ------------------------------------------------------------------

TEST_F(SettingsScreenTest, ANewSettingsScreenOpensOnBasicWithTheAboutFacts) {
    openSettings("sectionSegment_advanced");
    EXPECT_TRUE(shown("advancedConfigSection"));
    click("sidebarRow_main");
    openSettings();
    EXPECT_TRUE(shown("basicConfigSection"));
    EXPECT_EQ(text("versionText"), "v" + QString::fromStdString(deviceInfo_.appVersion()));
    EXPECT_EQ(text("osVersionText"), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(text("hostNameText"), "build-host");  // no pretty name: the kernel's host name
    for (const char* data : {"versionText", "osVersionText", "hostNameText"})
        EXPECT_EQ(item(data)->property("textFormat").toInt(), Qt::PlainText) << data;
}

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
        updater_.setPhase(c.phase);
        updater_.setInstallationDeferred(c.deferred);
        settle();
        EXPECT_EQ(shown("updateStatusText"), !c.text.isEmpty()) << c.text.toStdString();
        if (c.text.isEmpty()) continue;
        EXPECT_EQ(text("updateStatusText"), c.text);
        EXPECT_EQ(colour("updateStatusText"), theme(c.colour)) << c.text.toStdString();
    }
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
    EXPECT_EQ(updater_.phase().kind, Updater::Phase::Kind::idle);

    auto framework = std::make_shared<RecordingFramework>();
    updater_.setController(framework);
    click("autoCheckSwitch");
    click("autoDownloadSwitch");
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
    EXPECT_TRUE(find("autoCheckSwitch")->property("checked").toBool());
}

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
    for (const auto& c : cases) {
        probe_.screenRecording = c.screen;
        probe_.accessibility = c.input;
        permissions_.refresh();
        const auto read = [](bool granted) { return granted ? PermissionsMonitor::Status::granted : PermissionsMonitor::Status::denied; };
        ASSERT_TRUE(pumpUntil([&] {
            return permissions_.screenRecording() == read(c.screen) && permissions_.accessibility() == read(c.input);
        }, 3s));
        click("sidebarRow_main");
        const std::string label = std::to_string(c.screen) + "/" + std::to_string(c.input);
        EXPECT_EQ(item("permissionsBanner")->implicitHeight() > 0, !(c.screen && c.input)) << label;
        EXPECT_EQ(shown("bannerPermission_screenRecording"), !c.screen) << label;
        EXPECT_EQ(shown("bannerPermission_accessibility"), !c.input) << label;
        if (!c.screen && c.input) screenshot("permissions-banner-screen-recording");

        openSettings();
        for (auto [key, granted] : {std::pair{"screenRecording", c.screen}, std::pair{"accessibility", c.input}}) {
            const std::string row = std::string("configPermission_") + key;
            EXPECT_EQ(text((row + "Badge").c_str()), granted ? "Granted" : "Not granted") << label << key;
            EXPECT_EQ(find((row + "Badge").c_str())->property("tone").value<QColor>().name(QColor::HexArgb),
                      theme(granted ? "green" : "orange"));
            EXPECT_EQ(text((row + "Button").c_str()), granted ? "Open Settings" : "Grant") << label << key;
        }
    }
    screenshot("settings-permissions-granted");
}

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
    ASSERT_TRUE(pumpUntil([&] { return !permissions_.polling(); }, 3s));
    settle();
    EXPECT_EQ(text("configPermission_accessibilityBadge"), "Granted");
    click("configPermission_accessibilityButton");  // Open Settings: a re-check, no poll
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
        if (std::string(c.button).starts_with("banner")) click("sidebarRow_main");
        else openSettings();
        ASSERT_TRUE(shown(c.button)) << c.button;
        EXPECT_EQ(text(c.button), c.label) << c.button;
        const int before = testing::loggedTimesStartingWith(c.logs);
        const int otherBefore = testing::loggedTimesStartingWith(c.notLogs);
        click(c.button);
        EXPECT_TRUE(pumpUntil([&] { return testing::loggedTimesStartingWith(c.logs) == before + 1; }, 2s))
            << c.button << " did not reach its permission";
        EXPECT_EQ(testing::loggedTimesStartingWith(c.notLogs), otherBefore) << c.button << " reached the other one";
        EXPECT_EQ(permissions_.polling(), std::string(c.label) == "Grant") << c.button;
        ASSERT_TRUE(pumpUntil([&] { return !permissions_.polling(); }, 3s));  // 30 rounds of 50 ms
    }
}

// A session that can never grant: the banner and the rows say why, and no
// button that would only check again is offered.
TEST_F(SettingsScreenTest, WhereTheSessionCannotGrantTheViewsSayWhyWithoutButtons) {
    using permissions::GrantLimit;
    const QString notX11 = "Screen sharing and remote input need an X11 session";
    const QString noXTest = "Remote input needs an X server with the XTest extension";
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
        ASSERT_TRUE(pumpUntil([&] {
            return QString::fromStdString(permissions_.accessibilityLimit()) == c.inputLimit &&
                   permissions_.screenRecording() == screenStatus;
        }, 3s));
        click("sidebarRow_main");
        const std::string label = std::to_string(int(c.limit)) + "/" + std::to_string(c.screen);
        EXPECT_EQ(text("permissionsBannerSubtitle"), c.subtitle) << label;
        EXPECT_EQ(shown("bannerPermission_screenRecordingGrant"), !c.screen && c.screenLimit.isEmpty()) << label;
        EXPECT_FALSE(shown("bannerPermission_accessibilityGrant")) << label;
        if (c.limit == GrantLimit::notX11Session) screenshot("permissions-banner-not-x11");

        openSettings();
        for (auto [key, limit, granted] : {std::tuple{"screenRecording", c.screenLimit, c.screen},
                                           std::tuple{"accessibility", c.inputLimit, false}}) {
            const std::string row = std::string("configPermission_") + key;
            const bool limited = !granted && !limit.isEmpty();
            EXPECT_EQ(shown((row + "Limit").c_str()), limited) << label << key;
            if (limited) EXPECT_EQ(text((row + "Limit").c_str()), limit) << label << key;
            EXPECT_EQ(shown((row + "Button").c_str()), !limited) << label << key;
        }
        if (c.limit == GrantLimit::notX11Session) screenshot("settings-permissions-not-x11");
    }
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
        const std::string before = stored("settings.customSignalServer");
        typeInto("serverUrlField", QString::fromUtf8(c.typed));
        EXPECT_EQ(shown("serverUrlWarning"), c.warned) << c.typed;
        ASSERT_TRUE(enabled("saveServerButton")) << c.typed;
        click("saveServerButton");
        const std::string trimmed = QString::fromUtf8(c.typed).trimmed().toStdString();
        if (c.saved) {
            EXPECT_EQ(stored("settings.customSignalServer"), trimmed);
            EXPECT_TRUE(pumpUntil([&] { return calls_.size() == 1; }, 2s));
            EXPECT_EQ(calls_, std::vector<std::string>{"signalServer:" + trimmed});
            EXPECT_FALSE(shown("serverUrlError")) << c.typed;
        } else {
            EXPECT_EQ(stored("settings.customSignalServer"), before) << c.typed;
            EXPECT_TRUE(shown("serverUrlError")) << c.typed;
            EXPECT_EQ(text("serverUrlError"), "Enter an absolute http, https, ws or wss URL with a host");
            settle();
            EXPECT_TRUE(calls_.empty()) << c.typed;
        }
        if (c.warned) screenshot("settings-network-plain-http");
    }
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
    applyTakes_ = 400ms;
    openSettings("sectionSegment_signal");
    typeInto("serverUrlField", "wss://mine.example.test");
    click("saveServerButton");
    EXPECT_EQ(text("saveServerButton"), "Saving…");
    EXPECT_FALSE(enabled("saveServerButton"));
    EXPECT_TRUE(pumpUntil([&] { return text("saveServerButton") == "Save"; }, 3s));

    typeInto("serverUrlField", "unsaved edit");
    click("sectionSegment_basic");
    click("sectionSegment_signal");
    EXPECT_EQ(find("serverUrlField")->property("text").toString(), "wss://mine.example.test");
}

TEST_F(SettingsScreenTest, CurrentRowShowsTheConnectionAndServer) {
    openSettings("sectionSegment_signal");
    EXPECT_EQ(colour("currentServerDot"), theme("green"));
    EXPECT_EQ(text("currentServerText"), "https://signal.korvalinth.test:8443/");
    state("socket")->setProperty("isConnected", false);
    state("socket")->setProperty("serverURL", QVariant());
    settle();
    EXPECT_EQ(colour("currentServerDot"), theme("orange"));
    EXPECT_EQ(text("currentServerText"), "—");
    EXPECT_EQ(item("currentServerText")->property("textFormat").toInt(), Qt::PlainText);
}

TEST_F(SettingsScreenTest, ConsoleUrlFieldWarnsOfPlainHttpToAnotherHostAsTyped) {
    openSettings("sectionSegment_signal");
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
    EXPECT_EQ(stored("settings.customConsoleServer"), "https://console.example.test/");
    EXPECT_TRUE(pumpUntil([&] { return calls_.size() == 2; }, 2s));
    EXPECT_EQ(calls_.back(), "console:https://console.example.test/");

    QObject* auth = state("authState");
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
    EXPECT_FALSE(enabled("proxyAddressField"));
    EXPECT_TRUE(enabled("saveProxyButton"));
    click("saveProxyButton");
    EXPECT_EQ(text("saveProxyButton"), "Saving…");
    EXPECT_TRUE(pumpUntil([&] { return text("saveProxyButton") == "Save"; }, 1s));

    click("proxyEnabledSwitch");
    EXPECT_EQ(defaults_.boolValue("settings.proxyEnabled"), true);
    ASSERT_TRUE(enabled("proxyAddressField"));
    typeInto("proxyAddressField", "http://u:p@proxy.test:3128");
    EXPECT_EQ(stored("settings.proxyServer"), "http://u:p@proxy.test:3128");
    EXPECT_EQ(text("proxyNote"), QString::fromUtf8("代理目前仅持久化设置;URLSession 自动注入将在后续接入。"));
    screenshot("settings-network");
}

// ---- Advanced ---------------------------------------------------------------

TEST_F(SettingsScreenTest, RotationPickerShowsOnlyAStoredOptionAndStoresTheChoice) {
    settings_.setPasswordRotationMinutes(7);
    openSettings("sectionSegment_advanced");
    QObject* picker = find("rotationPicker");
    EXPECT_EQ(picker->property("currentIndex").toInt(), -1);
    EXPECT_EQ(picker->property("displayText").toString(), "");

    click("rotationPicker");
    QObject* popup = picker->property("popup").value<QObject*>();
    ASSERT_TRUE(pumpUntil([&] { return popup->property("opened").toBool(); }, 2s));
    QQuickItem* thirty = nullptr;
    const std::function<void(QQuickItem*)> look = [&](QQuickItem* at) {
        if (!thirty && at->property("text").toString() == "30 min") thirty = at;
        for (QQuickItem* child : at->childItems()) look(child);
    };
    look(popup->property("contentItem").value<QQuickItem*>());
    ASSERT_TRUE(thirty);
    QTest::mouseClick(window_.get(), Qt::LeftButton, {},
                      thirty->mapToScene(QPointF(thirty->width() / 2, thirty->height() / 2)).toPoint());
    settle();
    EXPECT_EQ(defaults_.number("settings.passwordRotationMinutes"), 30.0);
    EXPECT_EQ(picker->property("displayText").toString(), "30 min");
    settings_.setPasswordRotationMinutes(5);
    settle();
    EXPECT_EQ(picker->property("displayText").toString(), "5 min");

    click("allowRemoteControlSwitch");
    click("allowFileTransferSwitch");
    EXPECT_EQ(defaults_.boolValue("settings.allowRemoteControlByDefault"), false);
    EXPECT_EQ(defaults_.boolValue("settings.allowFileTransferByDefault"), false);
    click("sectionSegment_basic");
    click("sectionSegment_advanced");
    EXPECT_FALSE(find("allowFileTransferSwitch")->property("checked").toBool());
    screenshot("settings-advanced");
}

// ---- accessibility ----------------------------------------------------------

struct AccessibleControl {
    QAccessible::Role role;
    QString name;
    QString description;
};

bool actionable(QAccessible::Role role) {
    static const std::set<QAccessible::Role> roles = {
        QAccessible::Button, QAccessible::CheckBox, QAccessible::RadioButton, QAccessible::ComboBox,
        QAccessible::PageTab, QAccessible::ListItem, QAccessible::EditableText, QAccessible::MenuItem};
    return roles.contains(role);
}

void collectControls(QAccessibleInterface* at, std::vector<AccessibleControl>& out, int depth = 0) {
    if (!at || depth > 80) return;
    if (!at->state().invisible && (actionable(at->role()) || at->role() == QAccessible::ProgressBar))
        out.push_back({at->role(), at->text(QAccessible::Name), at->text(QAccessible::Description)});
    for (int i = 0; i < at->childCount(); ++i) collectControls(at->child(i), out, depth + 1);
}

// A progress bar without a name never reaches the accessibility tree: these
// are found among the items.
void collectProgressBars(QQuickItem* item, std::vector<QQuickItem*>& out) {
    if (!item->isVisible()) return;
    if (item->inherits("QQuickProgressBar")) out.push_back(item);
    for (QQuickItem* child : item->childItems()) collectProgressBars(child, out);
}

// Each screen with its transfers running, both permissions missing and the
// log menus open, as a screen reader walks them.
TEST_F(SettingsScreenTest, EveryControlOfEachScreenIsFoundOnTheAccessibilityTreeByItsLabel) {
    showWindow(env_.get());
    state("room")->setProperty("currentRoomId", QString("room-1"));
    state("fileTransfer")->setProperty("receiveProgress", QVariantMap{{"transferred", 10.0}, {"total", 40.0}});
    state("fileTransfer")->setProperty("sendProgress", QVariantMap{{"transferred", 5.0}, {"total", 20.0}});
    permissions_.refresh();
    settle();

    const auto controlsNow = [&] {
        std::vector<AccessibleControl> found;
        collectControls(QAccessible::queryAccessibleInterface(window_.get()), found);
        return found;
    };
    using Named = std::pair<QString, QString>;  // name, description
    const struct {
        const char* tab;
        const char* segment;  // of the settings screen
        const char* menu;     // a menu button to open
        std::vector<Named> controls;
    } screens[] = {
        {"sidebarRow_main", nullptr, nullptr,
         {{"Device", ""}, {"Diagnostics", ""}, {"Settings", ""}, {"Logs", ""}, {"Send file to controller", ""},
          {"Grant", "Screen Recording"}, {"Grant", "Accessibility"}, {"Copy", "Device ID"}, {"Copy", "Access Code"},
          {"Cancel transfer", "Receiving"}, {"Cancel transfer", "Sending"}, {"Receiving", ""}, {"Sending", ""}}},
        {"sidebarRow_config", "sectionSegment_basic", nullptr,
         {{"Basic", ""}, {"Network", ""}, {"Advanced", ""}, {"Grant", "Screen Recording"},
          {"Grant", "Accessibility"}, {"Launch at login", ""}, {"Floating window", ""}, {"Auto-check", ""},
          {"Auto-download", ""}, {"Check for Updates", ""}}},
        {"sidebarRow_config", "sectionSegment_signal", nullptr,
         {{"Server URL", ""}, {"Save", "Server URL"}, {"Console URL", ""}, {"Save", "Console URL"},
          {"Enable proxy", ""}, {"Address", ""}, {"Save", "Proxy address"}}},
        {"sidebarRow_config", "sectionSegment_advanced", nullptr,
         {{"Allow remote control", ""}, {"Allow file transfer", ""}, {"Password rotation", ""}}},
        {"sidebarRow_logs", nullptr, nullptr,
         {{"Minimum level: info", ""}, {"Category: all", ""}, {"filter", ""}, {"Auto-scroll", ""},
          {"Reveal log file in the file manager", ""}, {"Clear in-memory log", ""}}},
        {"sidebarRow_logs", nullptr, "levelMenuButton", {{"debug", ""}, {"warn", ""}, {"error", ""}}},
        {"sidebarRow_logs", nullptr, "categoryMenuButton", {{"All", ""}, {"general", ""}, {"rtc", ""}}},
        {"sidebarRow_diagnostics", nullptr, nullptr, {{"Diagnostics", ""}, {"Run Diagnostics", ""}}},
    };
    for (const auto& screen : screens) {
        const std::string where = std::string(screen.segment ? screen.segment : screen.tab) +
                                  (screen.menu ? std::string(" ") + screen.menu : "");
        if (!screen.segment || !find("ConfigView")) click(screen.tab);
        if (screen.segment) click(screen.segment);
        if (screen.menu) click(screen.menu);
        settle();
        std::map<Named, int> seen;
        std::string listing;
        for (const auto& control : controlsNow()) {
            listing += std::to_string(control.role) + ":" + control.name.toStdString() +
                       (control.description.isEmpty() ? "" : "/" + control.description.toStdString()) + " ";
            EXPECT_FALSE(control.name.isEmpty()) << "a control without a name (role " << control.role << ") on " << where;
            if (actionable(control.role)) ++seen[{control.name, control.description}];
            else seen.try_emplace({control.name, control.description}, 0);
        }
        std::vector<QQuickItem*> bars;
        collectProgressBars(window_->contentItem(), bars);
        for (QQuickItem* bar : bars) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(bar);
            EXPECT_TRUE(accessible && !accessible->text(QAccessible::Name).isEmpty())
                << "an unnamed progress bar (" << bar->objectName().toStdString() << ") on " << where;
        }
        for (const auto& [named, count] : seen)
            EXPECT_LE(count, 1) << named.first.toStdString() << "/" << named.second.toStdString()
                                << " names more than one control on " << where << ": " << listing;
        for (const Named& wanted : screen.controls)
            EXPECT_TRUE(seen.contains(wanted)) << wanted.first.toStdString() << "/" << wanted.second.toStdString()
                                               << " not on " << where << " among " << listing;
        if (screen.menu) QTest::keyClick(window_.get(), Qt::Key_Escape);
    }
}

// ---- a dark desktop ------------------------------------------------------------

QPalette darkDesktopPalette() {
    QPalette dark;
    const std::pair<QPalette::ColorRole, const char*> roles[] = {
        {QPalette::Window, "#2b2b2e"},        {QPalette::WindowText, "#ececec"}, {QPalette::Base, "#1e1e20"},
        {QPalette::AlternateBase, "#262629"}, {QPalette::Text, "#ececec"},       {QPalette::Button, "#38383c"},
        {QPalette::ButtonText, "#ececec"},    {QPalette::Light, "#4a4a4e"},      {QPalette::Midlight, "#404044"},
        {QPalette::Mid, "#303033"},           {QPalette::Dark, "#19191b"},       {QPalette::Shadow, "#000000"},
        {QPalette::Highlight, "#3d6fb3"},     {QPalette::HighlightedText, "#ffffff"},
        {QPalette::ToolTipBase, "#3a3a3e"},   {QPalette::ToolTipText, "#ececec"},
        {QPalette::PlaceholderText, "#8a8a8e"}, {QPalette::BrightText, "#ffffff"}};
    for (const auto& [role, colour] : roles) dark.setColor(role, QColor(colour));
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor("#77777a"));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor("#77777a"));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#77777a"));
    return dark;
}

// Every screen, its menus and its data drawn under a light and then a dark
// desktop palette: the screens keep their own colours everywhere, so the two
// pictures agree but for the session's pulsing ring.
TEST_F(SettingsScreenTest, EveryScreenKeepsItsOwnColoursUnderADarkDesktopPalette) {
    const QPalette desktop = QGuiApplication::palette();
    QPalette light = desktop;
    light.setColor(QPalette::Window, QColor("#efefef"));
    light.setColor(QPalette::WindowText, QColor("#101010"));
    showWindow(env_.get());
    state("room")->setProperty("currentRoomId", QString("room-1"));
    state("room")->setProperty("peerSessionIp", QString("203.0.113.77"));
    state("fileTransfer")->setProperty("receiveProgress", QVariantMap{{"transferred", 10.0}, {"total", 40.0}});
    probe_.screenRecording = true;
    permissions_.refresh();
    updater_.setPhase(Updater::Phase::available("1.4.2"));
    AppLogger::shared().warning("relay unreachable, retrying", AppLogger::Category::rtc);
    settle();

    const struct {
        const char* picture;
        const char* tab;
        const char* segment;
        const char* menu;
        bool fileOffered = false;
    } screens[] = {
        {"dark-device", "sidebarRow_main", nullptr, nullptr},
        {"dark-settings-basic", "sidebarRow_config", "sectionSegment_basic", nullptr},
        {"dark-settings-network", "sidebarRow_config", "sectionSegment_signal", nullptr},
        {"dark-settings-advanced", "sidebarRow_config", "sectionSegment_advanced", nullptr},
        {"dark-logs", "sidebarRow_logs", nullptr, nullptr},
        {"dark-logs-level-menu", "sidebarRow_logs", nullptr, "levelMenuButton"},
        {"dark-logs-category-menu", "sidebarRow_logs", nullptr, "categoryMenuButton"},
        {"dark-diagnostics", "sidebarRow_diagnostics", nullptr, nullptr},
        {"dark-incoming-file", "sidebarRow_main", nullptr, nullptr, true},
    };
    for (const auto& screen : screens) {
        if (!screen.segment || !find("ConfigView")) click(screen.tab);
        if (screen.segment) click(screen.segment);
        if (screen.menu) click(screen.menu);
        if (screen.fileOffered)
            state("fileTransfer")->setProperty("pendingOffer", QVariantMap{{"id", "offer-1"}, {"name", "report.pdf"},
                                                                           {"size", 2'500'000.0}});
        QTest::mouseMove(window_.get(), QPoint(window_->width() - 2, window_->height() - 2));  // no hover, no tooltip
        settle();
        QGuiApplication::setPalette(light);
        settle();
        const QImage underLight = window_->grabWindow();
        QGuiApplication::setPalette(darkDesktopPalette());
        settle();
        const QImage underDark = window_->grabWindow();
        underDark.save(artifactDir() + "/" + screen.picture + ".png");

        QRect animated;
        if (QQuickItem* ring = item("pulseIndicator"); ring && ring->isVisible())
            animated = ring->mapRectToScene(QRectF(-10, -10, ring->width() + 20, ring->height() + 20)).toAlignedRect();
        int differing = 0;
        QRect where;
        for (int y = 0; y < underDark.height(); ++y)
            for (int x = 0; x < underDark.width(); ++x)
                if (!animated.contains(x, y) && underDark.pixel(x, y) != underLight.pixel(x, y)) {
                    ++differing;
                    where |= QRect(x, y, 1, 1);
                }
        EXPECT_EQ(differing, 0) << screen.picture << ": the desktop palette shows through in x " << where.left() << "-"
                                << where.right() << ", y " << where.top() << "-" << where.bottom();
        if (screen.menu) QTest::keyClick(window_.get(), Qt::Key_Escape);
        if (screen.fileOffered) state("fileTransfer")->setProperty("pendingOffer", QVariant());
        QGuiApplication::setPalette(desktop);
    }
}

// ---- the application's own environment --------------------------------------

class SettingsRealEnvironmentTest : public RealEnvironmentHarness<SettingsHarness> {};

TEST_F(SettingsRealEnvironmentTest, SavedServerBecomesTheManualChoiceAndAnEmptyOneReturnsToTheBuiltInServers) {
    auto& env = environment_.emplace(rt_, std::vector<boost::urls::url>{});
    showWindow(&env);
    ASSERT_TRUE(pumpUntil([&] { return env.authState.phase() == AuthState::Phase::loggedOut; }, 10s));
    click("sidebarRow_config");
    click("sectionSegment_signal");
    typeInto("serverUrlField", " wss://mine.example.test/socket ");
    click("saveServerButton");
    ASSERT_TRUE(pumpUntil([&] { return text("saveServerButton") == "Save"; }, 5s));
    EXPECT_EQ(env.defaults().string("settings.customSignalServer"), "wss://mine.example.test/socket");
    EXPECT_EQ(env.defaults().string("signalServer.url"), "wss://mine.example.test/socket");
    EXPECT_EQ(env.defaults().boolValue("signalServer.isManual"), true);

    typeInto("serverUrlField", "");
    click("saveServerButton");
    ASSERT_TRUE(pumpUntil([&] { return !env.defaults().object("signalServer.isManual"); }, 5s));
    EXPECT_EQ(env.defaults().string("settings.customSignalServer"), "");
    EXPECT_FALSE(env.defaults().object("signalServer.url"));
    env.defaults().remove("settings.customSignalServer");
}

TEST_F(SettingsRealEnvironmentTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
    const QString entry = LaunchAtLogin::standardFolder() + "/korvalinth.desktop";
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
    EXPECT_TRUE(file.readAll().contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\"\n"));
    click("launchAtLoginSwitch");
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_EQ(env.defaults().boolValue("settings.launchAtLogin"), false);
}

}  // namespace
}  // namespace korvalinth::ui
