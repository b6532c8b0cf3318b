#include "platform/runtime/Serial.h"
#include "platform/runtime/Timing.h"
#include "support/RunOnMain.h"
#include "ui/UiActions.h"

#include <QJSEngine>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalinth::ui {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;

class UiActionsTest : public ::testing::Test {
protected:
    // Stops the runtime before the members go: a coroutine still under way may use mutex_ and
    // reached_, which are declared after rt_ and so are destroyed before it.
    ~UiActionsTest() override { rt_.stop(); }

    // An operation that reaches a serialized service after `delay` and notes its name there.
    UiOperations::Call reaching(std::string name, std::chrono::milliseconds delay) {
        return [this, name, delay]() -> awaitable<void> {
            auto note = [this, name, delay]() -> awaitable<void> {
                co_await runtime::sleepFor(delay);
                // The coroutine writes here while the test thread reads through reached(), so both
                // take the mutex.
                std::lock_guard lock(mutex_);
                reached_.push_back(name);
            };
            co_await service_.run(std::move(note));
        };
    }
    std::vector<std::string> reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    QJSValue counter() {
        // Each call sets the count back to 0, so a test takes one counter and reuses it.
        js_.globalObject().setProperty("done", 0);
        return js_.evaluate("(function () { done += 1 })");
    }
    int doneCount() { return js_.globalObject().property("done").toInt(); }

    runtime::Runtime rt_{2};
    runtime::SerialExecutor service_{rt_.pool()};
    QJSEngine js_;
    std::mutex mutex_;
    std::vector<std::string> reached_;
};

TEST_F(UiActionsTest, FileRequestsReachTheServiceInTheOrderGiven) {
    UiOperations ops;
    // The longest delay sits on the first request, so a later request overtaking a slow one would
    // show in the recorded order.
    ops.acceptPendingOffer = reaching("accept", 80ms);
    ops.rejectPendingOffer = reaching("reject", 0ms);
    ops.cancelActiveTransfer = reaching("cancel", 0ms);
    ops.sendFile = [this](std::string path) -> awaitable<void> {
        // A lambda coroutine reads its captures through its closure, so `send` has to live until
        // the co_await is over.
        const UiOperations::Call send = reaching("send " + path, 0ms);
        co_await send();
    };
    UiActions actions(rt_.main(), ops);

    actions.acceptPendingOffer();
    actions.rejectPendingOffer();
    // Not a local file, so it is left out: five requests are made and four names arrive.
    actions.sendFile(QUrl("https://example.test/not-a-local-file"));
    actions.sendFile(QUrl::fromLocalFile("/tmp/a.txt"));
    actions.cancelActiveTransfer();
    ASSERT_TRUE(pumpUntil([&] { return reached().size() == 4; }, 3s));
    EXPECT_EQ(reached(), (std::vector<std::string>{"accept", "reject", "send /tmp/a.txt", "cancel"}));

    // The path drains and starts again for later requests.
    actions.rejectPendingOffer();
    ASSERT_TRUE(pumpUntil([&] { return reached().size() == 5; }, 3s));
    EXPECT_EQ(reached().back(), "reject");
}

TEST_F(UiActionsTest, RenewFollowUpRunsOnlyWhileTheAskingViewExists) {
    int rotations = 0;
    bool fail = false;
    UiOperations ops;
    ops.rotateAccessCode = [&]() -> awaitable<void> {
        ++rotations;
        co_await runtime::sleepFor(50ms);
        if (fail) throw std::runtime_error("notReady");
    };
    UiActions actions(rt_.main(), ops);
    const QJSValue done = counter();

    QObject view;
    actions.renewAccessCode(&view, done);
    EXPECT_EQ(doneCount(), 0);  // the caller never waits
    ASSERT_TRUE(pumpUntil([&] { return doneCount() == 1; }, 3s));

    fail = true;
    actions.renewAccessCode(&view, done);
    ASSERT_TRUE(pumpUntil([&] { return doneCount() == 2; }, 3s));

    auto gone = std::make_unique<QObject>();
    actions.renewAccessCode(gone.get(), done);
    gone.reset();
    ASSERT_TRUE(pumpUntil([&] { return rotations == 3; }, 3s));
    // A renewal asked later ends later: once its follow-up has run, the gone
    // view's would have run too.
    js_.globalObject().setProperty("laterDone", false);
    actions.renewAccessCode(&view, js_.evaluate("(function () { laterDone = true })"));
    ASSERT_TRUE(pumpUntil([&] { return js_.globalObject().property("laterDone").toBool(); }, 3s));
    EXPECT_EQ(doneCount(), 2);
}

TEST_F(UiActionsTest, ActionsWithoutAnOperationDoNothing) {
    UiActions actions(rt_.main(), {});
    const QJSValue done = counter();
    QObject view;
    actions.signIn();
    actions.cancelSignIn();
    actions.signOut();
    actions.reconnect("user requested");
    actions.acceptPendingOffer();
    actions.sendFile(QUrl::fromLocalFile("/tmp/a.txt"));
    actions.renewAccessCode(&view, done);
    EXPECT_EQ(doneCount(), 1);  // the renew button is released at once
}

}  // namespace
}  // namespace korvalinth::ui
