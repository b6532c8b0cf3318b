// The main window's screens, loaded with a stand-in environment whose state
// objects the tests set, and driven with real mouse and key events.

#include "app/AppEnvironment.h"
#include "core/logging/LogStore.h"
#include "platform/runtime/EventStream.h"
#include "platform/runtime/Serial.h"
#include "platform/runtime/Timing.h"
#include "support/LoggedLines.h"
#include "support/RunOnMain.h"
#include "RealEnvironmentHarness.h"
#include "WindowHarness.h"
#include "ui/SymbolImageProvider.h"
#include "ui/UiActions.h"

#include <QAccessible>
#include <QClipboard>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/QQmlEngineExtensionPlugin>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// Refers to the statically linked QML plugin so that the linker keeps it and the engine can load
// its types. It stands outside the namespaces because the macro declares a function that is
// defined at global scope.
Q_IMPORT_QML_PLUGIN(Korvalinth_UiPlugin)

namespace korvalinth::ui {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;

// The services behind the buttons. Calls are recorded on the main thread in
// the order the buttons started them; the file-transfer coordinator's answers
// are recorded on its own strand, where it keeps its one pending offer.
class FakeServices {
public:
    explicit FakeServices(runtime::Runtime& rt) : coordinator_(rt.pool()) {}

    // No lock guards this list, so read and clear it on the main thread only. Each operation adds
    // its entry before it first suspends, so the order is that of the starts and not of the
    // endings.
    std::vector<std::string> calls;
    // Read after the sign-in's short sleep, so a change made while a sign-in is under way still
    // affects that one.
    bool signInFails = false;
    bool signInWaitsForCancel = false;
    bool rotateFails = false;
    std::chrono::milliseconds rotateTakes = 300ms;
    // Tested on the coordinator's strand without a lock, so it has to be set before the first
    // answer can run, as SetUp does. Left empty, a dropped offer is simply not announced.
    std::function<void()> offerCleared;  // main thread: the coordinator dropped its offer

    // Arms exactly one offer: the next answer uses it up, and later ones find nothing until this
    // is called again. It leaves the QML state alone, so a test must also set pendingOffer to open
    // the alert.
    void offerPending() {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    // Returns a copy made under the lock, so the caller can walk through it while the strand goes
    // on adding answers.
    std::vector<std::string> coordinatorLog() {
        std::lock_guard lock(mutex_);
        return coordinatorLog_;
    }

    // A coroutine lambda reads its captures from the closure object, not from the coroutine frame.
    // The returned UiOperations, or whatever it was moved into, must therefore outlive each
    // running call, and so must this object.
    UiOperations operations() {
        UiOperations ops;
        ops.signIn = [this]() -> awaitable<void> {
            calls.push_back("signIn");
            if (signInWaitsForCancel) {
                // Stays suspended until cancelSignIn pushes a value, then ends by throwing, so a
                // cancelled sign-in reaches its caller as a failure and not as a success.
                co_await cancelled_.next();
                throw std::runtime_error("canceled");
            }
            // The pause makes even a successful sign-in finish later than the click, so a
            // reconnect sent without waiting for it would be out of step with the result.
            co_await runtime::sleepFor(20ms);
            if (signInFails) throw std::runtime_error("The browser sign-in failed.");
        };
        ops.cancelSignIn = [this]() -> awaitable<void> {
            calls.push_back("cancelSignIn");
            // Without the flag no sign-in is reading the stream, so there is nobody to wake.
            if (signInWaitsForCancel) cancelled_.push(true);
            co_return;
        };
        ops.signOut = [this] { return record("signOut"); };
        ops.reconnect = [this](std::string reason) { return record("reconnect:" + reason); };
        ops.rotateAccessCode = [this]() -> awaitable<void> {
            calls.push_back("rotateAccessCode");
            // At the default 300 ms the rotation is still running when a test presses the button
            // again straight away.
            co_await runtime::sleepFor(rotateTakes);
            if (rotateFails) throw std::runtime_error("updateFailed: server busy");
        };
        ops.acceptPendingOffer = [this] { return answer(true); };
        ops.rejectPendingOffer = [this] { return answer(false); };
        ops.cancelActiveTransfer = [this] { return record("cancelActiveTransfer"); };
        ops.sendFile = [this](std::string path) { return record("sendFile:" + path); };
        return ops;
    }

private:
    // The text is taken by value so that the coroutine frame owns it. The lambdas build it as a
    // temporary that is gone once they return.
    awaitable<void> record(std::string call) {
        calls.push_back(std::move(call));
        co_return;
    }

    // Reaches the coordinator on its strand, after a small, varying delay on
    // the way, as a real hop to another executor has.
    awaitable<void> answer(bool accept) {
        // Records the press before the hop. What the coordinator made of it goes to
        // coordinatorLog_, so the two lists can differ.
        calls.push_back(accept ? "accept" : "reject");
        // A named callable: GCC 12 mishandles temporaries with non-trivial
        // members inside a co_await expression.
        auto reachCoordinator = [this, accept]() -> awaitable<void> {
            // Accept takes the longer way. A reject started right behind it without waiting could
            // arrive after 1 ms, take the offer, and leave the accept at 30 ms with "nothing
            // pending".
            co_await runtime::sleepFor(accept ? 30ms : 1ms);
            bool cleared = false;
            {
                std::lock_guard lock(mutex_);
                // The test and the reset happen under one lock, so one armed offer yields exactly
                // one "accepted" or "rejected", however many answers arrive.
                if (pending_) {
                    pending_ = false;
                    cleared = true;
                    coordinatorLog_.push_back(accept ? "accepted" : "rejected");
                } else {
                    coordinatorLog_.push_back(accept ? "accept: nothing pending" : "reject: nothing pending");
                }
            }
            // The callback writes a QML property, which belongs to the main thread, so it is
            // posted there. The lock is already released by now, and the callback is free to call
            // back into this class.
            if (cleared && offerCleared) runtime::postToMainThread([this] { offerCleared(); });
        };
        // The operation ends only after the coordinator has dealt with the answer, so a caller
        // that awaits one answer before starting the next keeps them in order.
        co_await coordinator_.run(std::move(reachCoordinator));
    }

    runtime::EventStream<bool> cancelled_;
    runtime::SerialExecutor coordinator_;
    std::mutex mutex_;
    // Guarded by mutex_, as is the log below: tests touch both from the main thread while answers
    // run on the strand.
    bool pending_ = false;
    std::vector<std::string> coordinatorLog_;
};

// The screens with a stand-in environment (FixtureEnv.qml) whose state the
// tests set freely, and fake services behind the buttons.
class ScreensTest : public WindowHarness {
protected:
    // Builds the state and the actions but shows no window, so a test can set its starting state
    // first and have the screens load with it.
    void SetUp() override {
        env_ = createFixtureEnv();
        ASSERT_TRUE(env_);
        actions_ = std::make_unique<UiActions>(rt_.main(), services_.operations());
        // The explicit QObject* stores the pointer as the plain object type that QML properties
        // hold. The environment does not own it; actions_ does.
        env_->setProperty("actions", QVariant::fromValue<QObject*>(actions_.get()));
        // Plays the part of the coordinator's state update: once an offer is answered, the pending
        // offer disappears from QML as well.
        services_.offerCleared = [this] { state("fileTransfer")->setProperty("pendingOffer", QVariant()); };
    }

    // The window goes first, because its bindings still read env_ and actions_. Stopping the
    // runtime next keeps coroutines from resuming in services_ while the members are being
    // destroyed.
    void TearDown() override {
        window_.reset();
        rt_.stop();
    }

    void showWindow() { WindowHarness::showWindow(env_.get()); }

    // The name must be that of an object property of the environment; any other gives null, which
    // set() would dereference.
    QObject* state(const char* name) { return env_->property(name).value<QObject*>(); }
    // Settles after the write so that a check can follow directly. setProperty with an undeclared
    // name merely adds a dynamic property, so a misspelt name leaves the screens unchanged.
    void set(const char* object, const char* property, const QVariant& value) {
        state(object)->setProperty(property, value);
        settle();
    }
    // Waits until enough calls are in, then compares the whole list, so a wrong order or an extra
    // call already present fails. A call that comes later goes unseen, and tests that must rule
    // one out wait a little and compare again.
    bool callsBecome(const std::vector<std::string>& expected) {
        return pumpUntil([&] { return services_.calls.size() >= expected.size(); }, 3s) && services_.calls == expected;
    }
    static QVariantMap offer(const char* name, double size) {
        return {{"id", "offer-1"}, {"name", QString::fromUtf8(name)}, {"size", size}};
    }
    static QVariantMap progress(double transferred, double total) {
        return {{"transferred", transferred}, {"total", total}};
    }

    // The order of these members matters, since they are destroyed from the last to the first:
    // actions_ holds closures into services_, and services_ runs on the pool of rt_.
    runtime::Runtime rt_{2};
    FakeServices services_{rt_};
    std::unique_ptr<QObject> env_;
    std::unique_ptr<UiActions> actions_;
};

// ---- root view -------------------------------------------------------------

TEST_F(ScreensTest, ConnectionUnavailableFaceFollowsErrorTextThenRetryCount) {
    showWindow();
    // The error screen depends on presence, not on content: an empty error text raises it and a
    // null one does not. A retry count above zero raises it too, while -1 counts as none. The
    // detail line follows the text and the retry row follows the count, so both can show at once.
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
        // The detail and retry rows belong to the error screen, so without it there is nothing
        // more to check.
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
    // With plain text the <b> in the message appears as typed, so markup in a server's message
    // cannot style the screen.
    EXPECT_EQ(item("connectionErrorText")->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_LE(item("connectionErrorText")->width(), 360);
    screenshot("connection-unavailable");
}

// Two quick presses give two reconnects, unlike the renew button, which ignores a press while a
// rotation is running.
TEST_F(ScreensTest, ReconnectOnErrorScreenStartsOneReconnectPerPress) {
    showWindow();
    set("socket", "connectionError", QString("unreachable"));
    click("errorReconnectButton");
    click("errorReconnectButton");
    EXPECT_TRUE(callsBecome({"reconnect:user tapped reconnect on error view",
                             "reconnect:user tapped reconnect on error view"}));
    EXPECT_TRUE(shown("networkErrorView"));
}

TEST_F(ScreensTest, ErrorScreenLeadsToSettingsAndLogsUntilTheDevicePageIsChosen) {
    showWindow();
    set("socket", "connectionError", QString("no healthy server"));
    click("errorOpenSettings");
    // A page picked by the user takes precedence over the error screen while the error is still
    // set. Going back to the Device page brings the error screen back.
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
    // Marks this instance with a dynamic property. A page created anew lacks the mark, which is
    // how the later isValid() check tells it from a page that was kept and reused.
    firstDiagnostics->setProperty("seenBefore", true);
    // The page left behind must be gone from the tree and not merely hidden, hence find() and not
    // shown().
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

    window_->hide();
    window_->show();
    settle();
    // Still one after hiding and showing: a window that comes back must not run the start sequence
    // again.
    EXPECT_EQ(env_->property("startCount").toInt(), 1);
}

// Closing only hides the window. The object survives, or the later request could not show the same
// window with its page still in place.
TEST_F(ScreensTest, ClosingHidesTheWindowAndALaterLaunchShowsItAgain) {
    showWindow();
    window_->close();
    settle();
    EXPECT_FALSE(window_->isVisible());

    // Emits the environment's signal by name, which stands for a second launch asking for the
    // window.
    QMetaObject::invokeMethod(env_.get(), "windowRequested");
    EXPECT_TRUE(pumpUntil([&] { return window_->isVisible(); }, 2s));
    EXPECT_TRUE(shown("mainView"));
    EXPECT_EQ(env_->property("startCount").toInt(), 1);
}

TEST_F(ScreensTest, FloatingWindowRefreshesOnlyOnChangesOfRoomPresenceAndSetting) {
    set("room", "currentRoomId", QString("room-1"));
    showWindow();
    QObject* floating = state("floating");
    // The room was set before the window loaded, so it is the starting state and not a change.
    EXPECT_EQ(floating->property("updateCount").toInt(), 0);
    set("room", "currentRoomId", QString("room-2"));
    // From room-1 to room-2 a room is present both before and after, so the floating window is not
    // refreshed. Only going to or from null counts.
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
    // A retry count of 1 has put up the error screen by now, so the refresh must not hang on the
    // normal view being loaded.
    EXPECT_EQ(floating->property("updateCount").toInt(), 5);
}

// ---- device screen ---------------------------------------------------------

TEST_F(ScreensTest, DeviceScreenContentFollowsSignInPhase) {
    set("authState", "phase", QString("initializing"));
    showWindow();
    // Signing in keeps the hero and swaps its button for the progress display, so hero and
    // heroButton differ in that one row. No room is set, which is why the idle hint belongs to the
    // signed-in parts.
    const struct {
        QVariant phase;
        bool progress, hero, heroButton, signingIn, signedIn;
    } cases[] = {
        {QString("initializing"), true, false, false, false, false},
        {QString("loggedOut"), false, true, true, false, false},
        {QString("loggingIn"), false, true, false, true, false},
        {QString("loggedIn"), false, false, false, false, true},
    };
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
    // The mask is six bullets, as many as the code K7Q2ZP has characters.
    EXPECT_EQ(text("accessCodeText"), QString(6, QChar(0x2022)));
    EXPECT_EQ(find("showHideButton")->property("help").toString(), "Show code");
    EXPECT_EQ(find("showHideButton")->property("symbol").toString(), "eye.slash");
    click("accessCodeCopyChip");
    // The chip copies the code itself while the screen shows bullets.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "K7Q2ZP");
    click("deviceIdCopyChip");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "482913");

    set("identity", "deviceId", QVariant());
    EXPECT_EQ(text("deviceIdText"), "------");
    EXPECT_FALSE(shown("deviceIdCopyChip"));
    set("identity", "deviceId", QString(""));
    // An empty device id is shown as empty text and only null becomes dashes, whereas for the
    // access code below both count as absent. Neither id form offers a copy chip.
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
    // The colours are compared with each other and not with fixed values, so the check holds under
    // any palette that keeps the two styles apart.
    EXPECT_NE(item("accessCodeText")->property("color"), item("deviceIdText")->property("color"));
}

// The second press comes about 1.0 s after the first. The checkmark must go at the first press's
// 1.2 s and must not be prolonged to 2.2 s by the second.
TEST_F(ScreensTest, CopyChipCheckmarkEndsWithTheFirstPressReset) {
    showWindow();
    QObject* chip = find("deviceIdCopyChip");
    const auto first = std::chrono::steady_clock::now();
    click("deviceIdCopyChip");
    EXPECT_TRUE(chip->property("copied").toBool());
    QTest::qWait(1000);
    // Overwrites the clipboard, so the next check proves that a press copies even while the
    // checkmark is still up.
    QGuiApplication::clipboard()->setText("something else");
    click("deviceIdCopyChip");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "482913");
    ASSERT_TRUE(pumpUntil([&] { return !chip->property("copied").toBool(); }, 3s));
    const auto after = std::chrono::steady_clock::now() - first;
    EXPECT_GE(after, 1150ms);
    EXPECT_LT(after, 2100ms);  // the second press's reset would come at 2.2 s
}

TEST_F(ScreensTest, ConnectionRowShowsStateReconnectAndServer) {
    set("socket", "isConnected", false);
    showWindow();
    EXPECT_EQ(text("connectionText"), "Connecting…");
    EXPECT_TRUE(shown("reconnectButton"));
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
    // This URL has no host part, so the label falls back to the URL's text instead of staying
    // blank.
    EXPECT_EQ(text("serverLabel"), "hostless-server");
    set("socket", "serverURL", QVariant());
    EXPECT_FALSE(shown("serverLabel"));
}

TEST_F(ScreensTest, RenewStartsOneRotationAtATimeAndLogsItsFailure) {
    showWindow();
    QObject* screen = find("mainView");
    click("renewButton");
    // The second press falls within the 300 ms rotation, when the button is disabled, so only one
    // call may be recorded.
    click("renewButton");
    EXPECT_TRUE(screen->property("refreshing").toBool());
    EXPECT_FALSE(item("renewButton")->isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return !screen->property("refreshing").toBool(); }, 3s));
    EXPECT_EQ(services_.calls, std::vector<std::string>{"rotateAccessCode"});
    EXPECT_TRUE(item("renewButton")->isEnabled());

    services_.rotateFails = true;
    // The log store is shared by the whole process and may already hold lines from other tests, so
    // growth is measured from here.
    const std::size_t before = LogStore::shared().entries().size();
    click("renewButton");
    ASSERT_TRUE(pumpUntil([&] { return !screen->property("refreshing").toBool(); }, 3s));
    // The log line is waited for separately, because it need not be there at the moment the
    // refreshing flag falls.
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
    // Each row ends the alert in another way and names the answer that must take effect. Null
    // stands for an offer withdrawn from outside, which must send no answer.
    const struct {
        const char* how;
        const char* expected;
    } cases[] = {{"accept", "accepted"}, {"decline", "rejected"}, {"escape", "rejected"}, {"withdrawn", nullptr}};
    for (const auto& c : cases) {
        // The coordinator's log grows over all the rows, so this row's answers are the ones past
        // this index.
        const std::size_t logged = services_.coordinatorLog().size();
        // The coordinator gets its offer before the alert can open, so the first answer always
        // finds one pending.
        services_.offerPending();
        set("fileTransfer", "pendingOffer", offer("report.pdf", 2'500'000));
        ASSERT_TRUE(pumpUntil([&] { return alert->property("opened").toBool(); }, 2s)) << c.how;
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
        ASSERT_TRUE(pumpUntil([&] { return !alert->property("visible").toBool(); }, 2s)) << c.how;
        // Leaves time for answers still on their way, as the slower one takes 30 ms; they would
        // otherwise spill into the next row.
        settle(200ms);
        const auto log = services_.coordinatorLog();
        const std::vector<std::string> answers(log.begin() + static_cast<long>(logged), log.end());
        if (!c.expected) {
            EXPECT_TRUE(answers.empty()) << c.how;
            continue;
        }
        ASSERT_FALSE(answers.empty()) << c.how;
        EXPECT_EQ(answers.front(), c.expected) << c.how;
        // Closing the alert may send a further answer, which is harmless as long as it comes
        // second. For accept, "accepted" then "reject: nothing pending" passes, and the reverse
        // fails on the first entry.
        for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_NE(answers[i].find("nothing pending"), std::string::npos);
        set("fileTransfer", "pendingOffer", QVariant());
    }
}

// ---- sign-in prompt and account bar ------------------------------------------

TEST_F(ScreensTest, SignInReconnectsOnlyAfterSuccess) {
    set("authState", "phase", QString("loggedOut"));
    showWindow();
    EXPECT_FALSE(shown("loginErrorText"));
    screenshot("device-signed-out");
    click("signInButton");
    EXPECT_TRUE(callsBecome({"signIn", "reconnect:signed in, upgrade to host token"}));

    services_.calls.clear();
    services_.signInFails = true;
    click("signInButton");
    EXPECT_TRUE(callsBecome({"signIn"}));
    // The sign-in fails after 20 ms, so 200 ms is ample for a mistaken reconnect to show up in the
    // list.
    settle(200ms);
    EXPECT_EQ(services_.calls, std::vector<std::string>{"signIn"});

    set("authState", "loginError", QString("The console refused the sign-in <i>(400)</i>."));
    EXPECT_TRUE(shown("loginErrorText"));
    EXPECT_EQ(text("loginErrorText"), "The console refused the sign-in <i>(400)</i>.");
    screenshot("device-sign-in-error");
}

TEST_F(ScreensTest, SigningInOffersCancelWhichEndsTheSignInWithoutAReconnect) {
    set("authState", "phase", QString("loggedOut"));
    showWindow();
    EXPECT_FALSE(shown("cancelSignInButton"));
    // Has to be set before the click, because the sign-in looks at it as soon as it starts.
    services_.signInWaitsForCancel = true;
    click("signInButton");
    EXPECT_TRUE(callsBecome({"signIn"}));
    set("authState", "phase", QString("loggingIn"));  // as the sign-in service publishes it
    EXPECT_FALSE(shown("signInButton"));
    ASSERT_TRUE(shown("cancelSignInButton"));
    EXPECT_EQ(text("cancelSignInButton"), "Cancel");
    // Assistive tools read this name and not the drawn text, so it is checked on its own.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item("cancelSignInButton"));
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Cancel");
    screenshot("device-signing-in");

    click("cancelSignInButton");
    EXPECT_TRUE(callsBecome({"signIn", "cancelSignIn"}));
    set("authState", "phase", QString("loggedOut"));  // as a cancelled sign-in leaves it
    // The cancelled sign-in now ends with an exception. The pause and the second comparison make
    // sure that no reconnect follows it.
    settle(200ms);
    EXPECT_EQ(services_.calls, (std::vector<std::string>{"signIn", "cancelSignIn"}));
    EXPECT_TRUE(shown("signInButton"));
    EXPECT_FALSE(shown("cancelSignInButton"));
    // Cancelling is the user's own choice, so the "canceled" text thrown by the sign-in must not
    // appear as an error.
    EXPECT_FALSE(shown("loginErrorText"));
}

TEST_F(ScreensTest, AccountBarShowsEmailThenNameThenSignedInAndSignsOut) {
    showWindow();
    // The first value that is not null wins: email, then name, then the fixed text. An empty email
    // is still a value, so the third row expects a blank line and not "Ada".
    const struct {
        QVariant user;
        const char* line;
    } cases[] = {
        {QVariantMap{{"email", "ada@example.test"}, {"name", "Ada"}}, "ada@example.test"},
        {QVariantMap{{"name", "Ada Lovelace"}}, "Ada Lovelace"},
        {QVariantMap{{"email", ""}, {"name", "Ada"}}, ""},
        {QVariantMap{{"email", QVariant()}, {"name", QVariant()}}, "Signed in"},
        {QVariant(), "Signed in"},
    };
    for (const auto& c : cases) {
        set("authState", "user", c.user);
        EXPECT_EQ(text("accountLine"), QString::fromUtf8(c.line));
    }
    // Measured with a short line as the reference. The 133-character address that follows must be
    // cut off and not squeeze the menu button.
    const qreal menuWidth = item("accountMenuButton")->width();
    set("authState", "user", QVariantMap{{"email", QString(120, u'x') + "@example.test"}});
    EXPECT_TRUE(item("accountLine")->property("truncated").toBool());
    EXPECT_EQ(item("accountMenuButton")->width(), menuWidth);

    click("accountMenuButton");
    ASSERT_TRUE(pumpUntil([&] { return shown("signOutItem"); }, 2s));
    screenshot("account-menu");
    click("signOutItem");
    EXPECT_TRUE(callsBecome({"signOut"}));
}

// ---- session status card ----------------------------------------------------

TEST_F(ScreensTest, SessionCardShowsTimePeerCapabilitiesAndTransfers) {
    // The room is set only after the window is up, so the card has to appear through a live change
    // and not through the first load.
    showWindow();
    set("room", "currentRoomId", QString("room-1"));
    EXPECT_TRUE(shown("sessionStatusCard"));
    EXPECT_FALSE(shown("idleHint"));
    EXPECT_EQ(text("elapsedText"), "00:00");
    EXPECT_EQ(text("peerIpText"), "—");
    EXPECT_EQ(text("peerLocationText"), "—");

    // The shown time follows the last tick, at most a second old, and advances once a second.
    set("room", "sessionStartTime", QDateTime::currentDateTime().addSecs(-3600));
    EXPECT_TRUE(pumpUntil([&] { return text("elapsedText").startsWith("01:00:"); }, 1500ms))
        << text("elapsedText").toStdString();
    set("room", "sessionStartTime", QDateTime::currentDateTime().addSecs(-75));
    auto shownSeconds = [&] {
        const QStringList parts = text("elapsedText").split(u':');
        // Two parts mean minutes and seconds. The -1 for other shapes can never pass for a time,
        // so an unexpected format fails the range check below.
        return parts.size() == 2 ? parts[0].toInt() * 60 + parts[1].toInt() : -1;
    };
    const int first = shownSeconds();
    EXPECT_GE(first, 74);
    EXPECT_LE(first, 76);
    // A tick that comes a little late may skip a second, as a clock does.
    EXPECT_TRUE(pumpUntil([&] { return shownSeconds() > first; }, 2500ms)) << first;
    // Reads the clock anew, as it may have moved on since the wait ended. Three seconds of slack
    // still catches a clock that runs too fast.
    EXPECT_LE(shownSeconds(), first + 3);
    set("room", "sessionStartTime", QDateTime::currentDateTime().addSecs(120));
    // A start two minutes ahead, as a peer with a differing clock could cause, is held at zero and
    // not counted negative.
    EXPECT_EQ(text("elapsedText"), "00:00");
    set("room", "sessionStartTime", QDateTime::currentDateTime().addSecs(-754));

    set("room", "peerSessionIp", QString("203.0.113.77"));
    set("room", "peerSessionLocation", QString("Zürich, Switzerland · 苏黎世"));
    EXPECT_EQ(text("peerIpText"), "203.0.113.77");
    EXPECT_EQ(text("peerLocationText"), "Zürich, Switzerland · 苏黎世");
    EXPECT_TRUE(item("sendFileButton")->isEnabled());

    set("fileTransfer", "statusText", QString("File transfer is turned off"));
    EXPECT_TRUE(shown("transferStatusText"));
    set("fileTransfer", "receiveProgress", progress(0, 0));
    set("fileTransfer", "sendProgress", progress(300, 200));
    EXPECT_FALSE(shown("transferStatusText"));
    EXPECT_TRUE(shown("receivingRow"));
    EXPECT_TRUE(shown("sendingRow"));
    // y grows downwards, so the receiving row stands above the sending one.
    EXPECT_LT(item("receivingRow")->y(), item("sendingRow")->y());
    EXPECT_DOUBLE_EQ(find("ReceivingProgress")->property("value").toDouble(), 0.0);
    // 300 of 200 would be 1.5. The bar stops at full, while the byte text below still shows the
    // numbers as they came.
    EXPECT_DOUBLE_EQ(find("SendingProgress")->property("value").toDouble(), 1.0);
    EXPECT_EQ(text("SendingBytes"), "300 bytes / 200 bytes");
    set("fileTransfer", "receiveProgress", progress(1'250'000, 4'000'000));
    set("fileTransfer", "sendProgress", progress(512'000, 2'048'000));
    screenshot("device-in-session");

    click("ReceivingCancel");
    click("SendingCancel");
    EXPECT_TRUE(callsBecome({"cancelActiveTransfer", "cancelActiveTransfer"}));
    set("fileTransfer", "receiveProgress", QVariant());
    // The sending record is still set, and one of the two is enough to keep the status text
    // hidden.
    EXPECT_FALSE(shown("transferStatusText"));
    set("fileTransfer", "sendProgress", QVariant());
    EXPECT_TRUE(shown("transferStatusText"));

    set("room", "connectionPermissions", QVariantMap{{"allowRemoteControl", true}, {"allowFileTransfer", false}});
    EXPECT_EQ(find("fileTransferBadgeState")->property("name").toString(), "xmark.circle.fill");
    EXPECT_EQ(find("remoteControlBadgeState")->property("name").toString(), "checkmark.circle.fill");
    // The missing permission alone disables the button; the room is still set.
    EXPECT_FALSE(item("sendFileButton")->isEnabled());

    set("room", "currentRoomId", QVariant());
    EXPECT_FALSE(find("sessionStatusCard"));
    EXPECT_TRUE(shown("idleHint"));
}

TEST_F(ScreensTest, SendFileHandsTheChosenLocalFileToTheService) {
    showWindow();
    set("room", "currentRoomId", QString("room-1"));
    click("sendFileButton");
    QObject* dialog = find("sendFileDialog");
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(pumpUntil([&] { return dialog->property("visible").toBool(); }, 2s));
    QMetaObject::invokeMethod(dialog, "close");
    // Lets the closing dialog finish first, so that the calls recorded next come from the two
    // direct requests below.
    settle();
    actions_->sendFile(QUrl::fromLocalFile("/tmp/notes.txt"));
    // A URL that is not a local file has no path to hand over, so nothing may be recorded for it.
    actions_->sendFile(QUrl("https://example.test/not-local"));
    EXPECT_TRUE(callsBecome({"sendFile:/tmp/notes.txt"}));
}

// ---- the application's own environment --------------------------------------

// The screens read the application's real state objects: their QML forms
// (phase names, null for absent values, records as objects, UTC dates) drive
// the same content.
class RealEnvironmentTest : public RealEnvironmentHarness<WindowHarness> {};

TEST_F(RealEnvironmentTest, StateObjectsDriveTheDeviceScreenAndTheErrorFace) {
    // No signalling server to choose from: the identity is not obtained.
    auto& env = environment_.emplace(rt_, std::vector<boost::urls::url>{});
    showWindow(&env);
    EXPECT_FALSE(text("appVersion").isEmpty());

    // The start sequence restores the saved sign-in (there is none here) and
    // leaves the signalling session idle; the state written below is then the test's own.
    ASSERT_TRUE(pumpUntil([&] { return env.authState.phase() == AuthState::Phase::loggedOut; }, 10s));
    // Skipping the connect is observed through its log line, which is the last step to wait for
    // before the test writes its own state.
    ASSERT_TRUE(pumpUntil(
        [] { return testing::loggedTimes("not signed in; host session requires login, skip connect") > 0; }, 10s));
    settle();
    EXPECT_TRUE(shown("signInButton"));

    // Only the middle field is set, so the account line must get past an absent value to reach the
    // name.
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
    // The label keeps only the host of the address: the scheme and the path are dropped.
    EXPECT_EQ(text("serverLabel"), "signal.korvalinth.test");
    EXPECT_TRUE(shown("idleHint"));

    env.room.setCurrentRoomId(std::string("room-7"));
    // 3725 s is 1 h, 2 min and 5 s, so the text starts at about "01:02:05". The prefix checked
    // below holds up to "01:02:09", which leaves a slow machine some seconds.
    env.room.setSessionStartTime(std::chrono::system_clock::now() - std::chrono::seconds(3725));
    env.room.setPeerSessionIp(std::string("198.51.100.4"));
    // The second value is the one that matters to the check below: false there disables the send
    // button.
    env.room.setConnectionPermissions(ConnectionPermissions{true, false});
    env.fileTransfer.setReceiveProgress(FileTransferState::Progress{1'500'000, 3'000'000});
    settle();
    EXPECT_TRUE(pumpUntil([&] { return text("elapsedText").startsWith("01:02:0"); }, 1500ms))
        << text("elapsedText").toStdString();
    EXPECT_EQ(text("peerIpText"), "198.51.100.4");
    EXPECT_EQ(text("peerLocationText"), "—");
    EXPECT_FALSE(item("sendFileButton")->isEnabled());
    // Units are decimal, so 1'500'000 bytes are 1.5 MB, and a whole number is written without
    // ".0".
    EXPECT_EQ(text("ReceivingBytes"), "1.5 MB / 3 MB");
    screenshot("real-environment-session");

    // A long name keeps its extension in sight.
    env.fileTransfer.setPendingOffer(
        FileTransferState::PendingOffer{"offer-9", "名前" + std::string(100, 'x') + ".txt", 1500});
    QObject* alert = find("incomingFileAlert");
    ASSERT_TRUE(pumpUntil([&] { return alert->property("opened").toBool(); }, 2s));
    // The name has 2 + 100 + 4 = 106 characters and is cut in the middle to 60: the first 30, an
    // ellipsis, and the last 29, which include ".txt". The 1500 bytes are rounded to whole
    // kilobytes, giving 2 KB.
    EXPECT_TRUE(text("incomingFileMessage")
                    .startsWith(QString::fromUtf8("名前") + QString(28, u'x') + QChar(0x2026) + QString(25, u'x') +
                                ".txt (2 KB)"));
    screenshot("real-environment-incoming-file");
    env.fileTransfer.setPendingOffer(std::nullopt);
    EXPECT_TRUE(pumpUntil([&] { return !alert->property("visible").toBool(); }, 2s));

    // The real state object must keep an empty text apart from none, since the empty one still
    // raises the error screen.
    env.socket.setConnectionError(std::string(""));
    settle();
    EXPECT_TRUE(shown("networkErrorView"));
    env.socket.setConnectionError(std::nullopt);
    env.socket.setRetryCount(2);
    settle();
    EXPECT_EQ(text("retryText"), "Retrying… (2)");
    env.socket.setRetryCount(0);
    settle();
    // With the error and the retries both cleared, the session card returns, because the room was
    // never left.
    EXPECT_TRUE(shown("sessionStatusCard"));
}

}  // namespace
}  // namespace korvalinth::ui
