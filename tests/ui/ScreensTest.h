#pragma once

// The main window's screens, loaded with a stand-in environment whose state
// objects the tests set, and driven with real mouse and key events.

#include "app/AppEnvironment.h"
#include "core/logging/LogStore.h"
#include "platform/runtime/EventStream.h"
#include "platform/runtime/Serial.h"
#include "platform/runtime/Timing.h"
#include "support/LoggedLines.h"
#include "support/RunOnMain.h"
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
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalinth::ui::screenstest {

using namespace std::chrono_literals;
using testing::pumpUntil;

// The services behind the buttons. Calls are recorded on the main thread in
// the order the buttons started them; the file-transfer coordinator's answers
// are recorded on its own strand, where it keeps its one pending offer.
class FakeServices {
public:
    explicit FakeServices(runtime::Runtime& rt) : coordinator_(rt.pool()) {}

    std::vector<std::string> calls;
    int signInsEnded = 0;  // sign-ins that returned or threw
    bool signInFails = false;
    bool signInWaitsForCancel = false;
    bool rotateFails = false;
    std::chrono::milliseconds rotateTakes = 300ms;
    std::function<void()> offerCleared;  // main thread: the coordinator dropped its offer

    void offerPending() {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    std::vector<std::string> coordinatorLog() {
        std::lock_guard lock(mutex_);
        return coordinatorLog_;
    }

    UiOperations operations() {
        UiOperations ops;
        ops.signIn = [this]() -> awaitable<void> {
            calls.push_back("signIn");
            struct Ended {
                int& count;
                ~Ended() { ++count; }
            } ended{signInsEnded};
            if (signInWaitsForCancel) {
                co_await cancelled_.next();
                throw std::runtime_error("canceled");
            }
            co_await runtime::sleepFor(20ms);
            if (signInFails) throw std::runtime_error("The browser sign-in failed.");
        };
        ops.cancelSignIn = [this]() -> awaitable<void> {
            calls.push_back("cancelSignIn");
            if (signInWaitsForCancel) cancelled_.push(true);
            co_return;
        };
        ops.signOut = [this] { return record("signOut"); };
        ops.reconnect = [this](std::string reason) { return record("reconnect:" + reason); };
        ops.rotateAccessCode = [this]() -> awaitable<void> {
            calls.push_back("rotateAccessCode");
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
    awaitable<void> record(std::string call) {
        calls.push_back(std::move(call));
        co_return;
    }

    // Reaches the coordinator on its strand, after a small, varying delay on
    // the way, as a real hop to another executor has.
    awaitable<void> answer(bool accept) {
        calls.push_back(accept ? "accept" : "reject");
        // A named callable: GCC 12 mishandles temporaries with non-trivial
        // members inside a co_await expression.
        auto reachCoordinator = [this, accept]() -> awaitable<void> {
            co_await runtime::sleepFor(accept ? 30ms : 1ms);
            bool cleared = false;
            {
                std::lock_guard lock(mutex_);
                if (pending_) {
                    pending_ = false;
                    cleared = true;
                    coordinatorLog_.push_back(accept ? "accepted" : "rejected");
                } else {
                    coordinatorLog_.push_back(accept ? "accept: nothing pending" : "reject: nothing pending");
                }
            }
            if (cleared && offerCleared) runtime::postToMainThread([this] { offerCleared(); });
        };
        co_await coordinator_.run(std::move(reachCoordinator));
    }

    runtime::EventStream<bool> cancelled_;
    runtime::SerialExecutor coordinator_;
    std::mutex mutex_;
    bool pending_ = false;
    std::vector<std::string> coordinatorLog_;
};

// The screens with a stand-in environment (FixtureEnv.qml) whose state the
// tests set freely, and fake services behind the buttons.
class ScreensTest : public WindowHarness {
protected:
    void SetUp() override {
        env_ = createFixtureEnv();
        ASSERT_TRUE(env_);
        actions_ = std::make_unique<UiActions>(rt_.main(), services_.operations());
        env_->setProperty("actions", QVariant::fromValue<QObject*>(actions_.get()));
        services_.offerCleared = [this] { state("fileTransfer")->setProperty("pendingOffer", QVariant()); };
    }

    void TearDown() override {
        window_.reset();
        rt_.stop();
    }

    void showWindow() { WindowHarness::showWindow(env_.get()); }

    QObject* state(const char* name) { return env_->property(name).value<QObject*>(); }
    void set(const char* object, const char* property, const QVariant& value) {
        state(object)->setProperty(property, value);
        settle();
    }
    bool callsBecome(const std::vector<std::string>& expected) {
        return pumpUntil([&] { return services_.calls.size() >= expected.size(); }, 3s) && services_.calls == expected;
    }
    static QVariantMap offer(const char* name, double size) {
        return {{"id", "offer-1"}, {"name", QString::fromUtf8(name)}, {"size", size}};
    }
    static QVariantMap progress(double transferred, double total) {
        return {{"transferred", transferred}, {"total", total}};
    }

    runtime::Runtime rt_{2};
    FakeServices services_{rt_};
    std::unique_ptr<QObject> env_;
    std::unique_ptr<UiActions> actions_;
};

}  // namespace korvalinth::ui::screenstest
