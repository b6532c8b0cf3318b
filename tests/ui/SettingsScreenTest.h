#pragma once

// The settings screen's fixture: the real settings, updater and permission
// monitor objects in a stand-in environment, driven with real mouse and key
// events.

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

namespace korvalinth::ui {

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

}  // namespace korvalinth::ui
