// The diagnostics screen in the main window, over runs the test finishes
// itself: the run button's states, copy and save of the report, and leaving
// the screen while a run is under way.

#include "WindowHarness.h"
#include "diagnostics/DiagnosticsLauncher.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <QClipboard>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QtQml/QQmlEngineExtensionPlugin>
#include <gtest/gtest.h>

// Drives the diagnostics screen with clicks and model calls while a scripted launcher stands in
// for the real checks. Pressing the run button leaves a completion callback in the launcher, and
// the test decides when to call it with a fixed report. This lets the states before, during and
// after a run be checked without timing or network. Completions are kept in the order the runs
// started, and finishRun() picks one by its index.
Q_IMPORT_QML_PLUGIN(Korvalinth_UiPlugin)

namespace korvalinth::ui {
namespace {

using namespace std::chrono_literals;
using diagnostics::DiagnosticResult;
using diagnostics::DiagnosticStatus;
using diagnostics::NetworkDiagnosticReport;

// Keeps every run's completion for the test to call.
class ScriptedLauncher final : public diagnostics::DiagnosticsLauncher {
public:
    ScriptedLauncher() : DiagnosticsLauncher({}, {}) {}
    void start(Done done) override { pending.push_back(std::move(done)); }
    std::vector<Done> pending;
};

// Covers the pass, fail, warning and skipped states, with some durations and error codes left out.
// The markup in the signal.auth message is there for TextsFromDataArePlain, and the 42 for the
// round-trip text.
NetworkDiagnosticReport sampleReport() {
    NetworkDiagnosticReport report;
    report.generatedAt = std::chrono::system_clock::now();
    report.signal.serverUrl = "https://signal.korvalinth.test/";
    report.signal.transport = DiagnosticStatus::pass;
    report.signal.auth = DiagnosticStatus::fail;
    report.signal.rttMs = 42;
    report.ice.gathering = DiagnosticStatus::warning;
    report.ice.candidateTypes = {"host", "relay"};
    report.ice.relayProtocols = {"udp"};
    report.ice.configSource = "get-turn-server";
    report.results = {
        {"net.path", DiagnosticStatus::pass, 3, std::nullopt, "Network path is available."},
        {"signal.auth", DiagnosticStatus::fail, 120, "auth_token_rejected", "<b>Authentication error</b>"},
        {"ice.turn_tcp", DiagnosticStatus::skipped, std::nullopt, std::nullopt, "No TCP ICE server URL is configured."},
        {"ice.gathering", DiagnosticStatus::warning, 2100, std::nullopt, "ICE gathering completed with 2 candidate type(s)."},
    };
    return report;
}

class DiagnosticsScreenTest : public WindowHarness {
protected:
    void SetUp() override {
        env_ = createFixtureEnv();
        ASSERT_TRUE(env_);
        // The launcher has to be in place before the window is shown, so that the screen opened
        // below starts its runs through it.
        env_->setProperty("diagnostics", QVariant::fromValue<QObject*>(&launcher_));
        showWindow(env_.get());
        click("sidebarRow_diagnostics");
        ASSERT_TRUE(shown("NetworkDiagnosticsView"));
    }

    void TearDown() override { window_.reset(); }  // before the environment it shows

    QObject* screenModel() { return find("diagnosticsModel"); }
    bool alertShown() { return find("exportFailedAlert")->property("visible").toBool(); }
    bool enabled(const char* name) { return item(name) && item(name)->isEnabled(); }
    void finishRun(std::size_t index, std::optional<NetworkDiagnosticReport> report = sampleReport()) {
        launcher_.pending.at(index)(std::move(report));
        settle();
    }
    QString cellText(const char* cell) {
        QObject* value = find(cell) ? find(cell)->findChild<QObject*>("infoValue") : nullptr;
        return value ? value->property("text").toString() : QString();
    }

    // Declared before env_, which holds only a plain pointer to it, so the launcher outlives the
    // environment.
    ScriptedLauncher launcher_;
    std::unique_ptr<QObject> env_;
};

TEST_F(DiagnosticsScreenTest, RunButtonStatesAndASecondPressIgnored) {
    screenshot("diagnostics-before-run");
    EXPECT_EQ(text("runButton"), "Run Diagnostics");
    EXPECT_TRUE(enabled("runButton"));
    EXPECT_FALSE(enabled("copyButton"));
    EXPECT_FALSE(enabled("saveButton"));
    EXPECT_TRUE(shown("emptyState"));
    EXPECT_FALSE(shown("runProgress"));
    EXPECT_EQ(find("currentSession")->property("value").toString(), "idle");
    EXPECT_EQ(find("currentServer")->property("value").toString(), "signal.korvalinth.test");
    // Changes the room through the environment while the screen is open, to show that the session
    // cell updates without a reopen.
    env_->property("room").value<QObject*>()->setProperty("currentRoomId", "room-7");
    settle();
    EXPECT_EQ(find("currentSession")->property("value").toString(), "active") << "the cells follow the state objects";

    click("runButton");
    click("runButton");
    EXPECT_EQ(launcher_.pending.size(), 1u) << "a second press while running starts nothing";
    EXPECT_EQ(text("runButton"), "Running…");
    EXPECT_FALSE(enabled("runButton"));
    EXPECT_TRUE(shown("runProgress"));
    // With no earlier report to show, the empty state stays up beside the progress until the first
    // run finishes.
    EXPECT_TRUE(shown("emptyState"));
    EXPECT_FALSE(enabled("copyButton"));
    screenshot("diagnostics-during-run");

    finishRun(0);
    EXPECT_EQ(text("runButton"), "Run Diagnostics");
    EXPECT_TRUE(enabled("runButton"));
    EXPECT_TRUE(enabled("copyButton"));
    EXPECT_TRUE(enabled("saveButton"));
    EXPECT_FALSE(shown("emptyState"));
    EXPECT_TRUE(shown("summarySection"));
    EXPECT_TRUE(shown("check:signal.auth"));
    EXPECT_TRUE(shown("rttText"));
    EXPECT_EQ(text("rttText"), "42 ms RTT");
    screenshot("diagnostics-after-run");

    // A later run keeps the earlier report, and copying it still works.
    click("runButton");
    EXPECT_TRUE(shown("summarySection"));
    EXPECT_TRUE(enabled("copyButton"));
    EXPECT_FALSE(enabled("runButton"));
    // Index 1 is the second run, since the completion of the first is still held at 0.
    finishRun(1);
    EXPECT_TRUE(enabled("runButton"));
}

TEST_F(DiagnosticsScreenTest, CopyPutsTheReportsJsonOnTheClipboard) {
    click("runButton");
    finishRun(0);
    // Emptied first, so the comparison below cannot pass on text left from before.
    QGuiApplication::clipboard()->clear();
    click("copyButton");
    const auto copied = QGuiApplication::clipboard()->text();
    QString json;
    ASSERT_TRUE(QMetaObject::invokeMethod(screenModel(), "reportJson", Q_RETURN_ARG(QString, json)));
    EXPECT_EQ(copied, json);
    EXPECT_TRUE(copied.contains("\"signal.auth\""));
    // Either spacing around the colon is accepted, so the check does not depend on how the JSON is
    // laid out.
    EXPECT_TRUE(copied.contains("\"schemaVersion\" : 1") || copied.contains("\"schemaVersion\": 1"));
}

TEST_F(DiagnosticsScreenTest, UnwritableSaveShowsTheAlertOnce) {
    click("runButton");
    finishRun(0);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The parent folder does not exist, so the file cannot be opened whatever rights the user
    // running the test has.
    const auto target = QUrl::fromLocalFile(folder.path() + "/missing-folder/report.json");
    QMetaObject::invokeMethod(screenModel(), "saveReport", Q_ARG(QUrl, target));
    settle();
    EXPECT_TRUE(alertShown());
    EXPECT_FALSE(text("exportFailedMessage").isEmpty());
    EXPECT_EQ(find("exportFailedAlert")->property("title").toString(), "Export failed");
    screenshot("diagnostics-export-failed");
    // Accepting the alert must also clear the model's exportError, which is checked below along
    // with the alert itself.
    QMetaObject::invokeMethod(find("exportFailedAlert"), "accept");
    settle();
    EXPECT_FALSE(alertShown());
    EXPECT_TRUE(screenModel()->property("exportError").toString().isEmpty());
    EXPECT_TRUE(shown("summarySection")) << "the report stays as it was";

    // A second save after the failure, now into the folder that exists, shows that the earlier
    // error leaves nothing behind that blocks it.
    const auto good = QUrl::fromLocalFile(folder.path() + "/report.json");
    QMetaObject::invokeMethod(screenModel(), "saveReport", Q_ARG(QUrl, good));
    settle();
    EXPECT_FALSE(alertShown());
    QFile saved(good.toLocalFile());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().contains("\"ice.gathering\""));
}

TEST_F(DiagnosticsScreenTest, LeavingMidRunAndReopeningGivesAFreshScreen) {
    click("runButton");
    click("sidebarRow_logs");
    click("sidebarRow_diagnostics");
    EXPECT_TRUE(enabled("runButton"));
    EXPECT_EQ(text("runButton"), "Run Diagnostics");
    EXPECT_TRUE(shown("emptyState"));
    // The launcher outlives the screen, so the old completion can still be called; it must neither
    // crash nor reach the new screen, which has not started a run.
    finishRun(0);  // the old run ends after its screen is gone
    EXPECT_TRUE(shown("emptyState")) << "the old run's report is not shown";
    EXPECT_FALSE(enabled("copyButton"));
}

TEST_F(DiagnosticsScreenTest, ARunThatFailsInsideStillEnds) {
    // A check that threw: the run ends with that check failed.
    auto stopped = sampleReport();
    stopped.results.back() = diagnostics::NetworkDiagnosticsService::stoppedCheck("ice.gathering");
    click("runButton");
    finishRun(0, stopped);
    EXPECT_TRUE(enabled("runButton"));
    EXPECT_EQ(text("runButton"), "Run Diagnostics");
    EXPECT_TRUE(shown("check:ice.gathering"));
    screenshot("diagnostics-stopped-check");

    // No report at all: the button comes back and the earlier report stays.
    click("runButton");
    EXPECT_FALSE(enabled("runButton"));
    finishRun(1, std::nullopt);
    EXPECT_TRUE(enabled("runButton"));
    EXPECT_FALSE(shown("runProgress"));
    EXPECT_TRUE(shown("summarySection"));
}

TEST_F(DiagnosticsScreenTest, GeneratedInTheLocalesStylesAndLongValuesCutInTheMiddle) {
    auto report = sampleReport();
    const std::string longSource = "get-turn-server-" + std::string(300, 'm') + "-end";
    report.ice.configSource = longSource;
    click("runButton");
    finishRun(0, report);

    // English (United States): short date, then hours, minutes and seconds with AM or PM.
    static const QRegularExpression usStyle(QStringLiteral("^\\d{1,2}/\\d{1,2}/\\d{2} \\d{1,2}:\\d{2}:\\d{2}\\s[AP]M$"));
    EXPECT_TRUE(usStyle.match(cellText("generatedCell")).hasMatch()) << cellText("generatedCell").toStdString();

    const auto shownSource = cellText("iceConfigCell");
    EXPECT_TRUE(shownSource.startsWith("get-turn-server-")) << shownSource.toStdString();
    EXPECT_TRUE(shownSource.endsWith("-end")) << shownSource.toStdString();
    EXPECT_TRUE(shownSource.contains(QChar(0x2026)));
    EXPECT_LT(shownSource.size(), int(longSource.size()));
    EXPECT_EQ(find("iceConfigCell")->findChild<QObject*>("infoValue")->property("textFormat").toInt(), 0 /* PlainText */);
}

TEST_F(DiagnosticsScreenTest, SaveDialogProposesTheReportsFileName) {
    click("runButton");
    finishRun(0);
    click("saveButton");
    QObject* nameField = nullptr;
    korvalinth::testing::pumpUntil([&] { return (nameField = find("fileNameTextField")) != nullptr; }, 5s);
    ASSERT_TRUE(nameField) << "the save dialog did not open";
    EXPECT_EQ(nameField->property("text").toString(), "korvalinth-network-diagnostics.json");
    const auto selected = find("saveDialog")->property("selectedFile").toUrl();
    EXPECT_TRUE(selected.isLocalFile()) << selected.toString().toStdString();
    EXPECT_EQ(QFileInfo(selected.toLocalFile()).fileName(), "korvalinth-network-diagnostics.json");
    screenshot("diagnostics-save-dialog");
    QMetaObject::invokeMethod(find("saveDialog"), "reject");
    settle();
}

TEST_F(DiagnosticsScreenTest, TextsFromDataArePlain) {
    click("runButton");
    finishRun(0);
    QObject* row = find("check:signal.auth");
    ASSERT_TRUE(row);
    bool foundMessage = false;
    // The message item has no name to look up, so the row's items are searched for its exact text.
    // Items without a text property give an empty string and are passed over.
    for (auto* text : row->findChildren<QQuickItem*>()) {
        if (text->property("text").toString() == "<b>Authentication error</b>") {
            foundMessage = true;
            EXPECT_EQ(text->property("textFormat").toInt(), 0 /* Text.PlainText */);
        }
    }
    // Without this the test would pass when no item matched and the format was never checked.
    EXPECT_TRUE(foundMessage);
}

}  // namespace
}  // namespace korvalinth::ui
