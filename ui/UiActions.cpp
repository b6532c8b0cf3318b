#include "ui/UiActions.h"

#include "platform/runtime/TaskFailures.h"

#include <exception>

namespace korvalinth::ui {

namespace {

// Holds `call` by reference across the await, so the callable must live until the coroutine ends.
// Callers keep it in the spawned closure or in their own coroutine frame.
awaitable<void> callIgnoringErrors(const UiOperations::Call& call) {
    try {
        co_await call();
    } catch (...) {
    }
}

// g++ 12 destroys the temporaries of a co_await full-expression twice, so the
// text's by-value argument is made in a plain statement, not inside co_await.
awaitable<void> callWithText(const UiOperations::CallWithText& operation, const std::string& text) {
    awaitable<void> call = operation(text);
    co_await std::move(call);
}

// Runs `done` on the main thread, only while `owner` still exists.
std::function<void()> doneCallback(QObject* owner, const QJSValue& done) {
    // The QPointer turns null when the owner is destroyed. An owner that is null from the start
    // has the same effect: `done` is not run.
    return [view = QPointer<QObject>(owner), done]() mutable {
        if (view && done.isCallable()) done.call();
    };
}

}  // namespace

UiActions::UiActions(runtime::MainExecutor main, UiOperations operations, QObject* parent)
    : QObject(parent), main_(main), operations_(std::move(operations)) {}

void UiActions::spawn(std::function<awaitable<void>()> body) {
    asio::co_spawn(main_, std::move(body), runtime::loggedDetached("UI action"));
}

void UiActions::signIn() {
    if (!operations_.signIn) return;
    // The operations are copied into the closure, so the task can finish even if this object is
    // destroyed while the browser sign-in is pending.
    spawn([signIn = operations_.signIn, reconnect = operations_.reconnect]() -> awaitable<void> {
        try {
            co_await signIn();
        } catch (...) {
            co_return;  // the sign-in service has published what the user sees
        }
        if (!reconnect) co_return;
        const std::string reason = "signed in, upgrade to host token";
        co_await callWithText(reconnect, reason);
    });
}

void UiActions::cancelSignIn() {
    if (!operations_.cancelSignIn) return;
    spawn([cancelSignIn = operations_.cancelSignIn] { return callIgnoringErrors(cancelSignIn); });
}

void UiActions::signOut() {
    if (!operations_.signOut) return;
    spawn([signOut = operations_.signOut] { return callIgnoringErrors(signOut); });
}

void UiActions::reconnect(const QString& reason) {
    if (!operations_.reconnect) return;
    spawn([reconnect = operations_.reconnect, reason = reason.toStdString()]() -> awaitable<void> {
        try {
            co_await callWithText(reconnect, reason);
        } catch (...) {
        }
    });
}

// `done` runs after success and failure alike. Without an operation it runs at once, before this
// method returns.
void UiActions::renewAccessCode(QObject* owner, const QJSValue& done) {
    auto finish = doneCallback(owner, done);
    if (!operations_.rotateAccessCode) {
        finish();
        return;
    }
    spawn([rotate = operations_.rotateAccessCode, finish]() mutable -> awaitable<void> {
        try {
            co_await rotate();
        } catch (const std::exception& error) {
            AppLogger::shared().error(std::string("refreshAccessCode failed: ") + error.what(),
                                      AppLogger::Category::signal);
        } catch (...) {
            AppLogger::shared().error("refreshAccessCode failed: unknown error", AppLogger::Category::signal);
        }
        finish();
    });
}

void UiActions::applySignalServer(QObject* owner, const QString& url, const QJSValue& done) {
    applyText(operations_.applySignalServer, owner, url, done);
}

void UiActions::applyConsoleServer(QObject* owner, const QString& url, const QJSValue& done) {
    applyText(operations_.applyConsoleServer, owner, url, done);
}

// Shared by both server settings. A failure is swallowed here without a log entry, and `done` is
// called without arguments either way.
void UiActions::applyText(const UiOperations::CallWithText& apply, QObject* owner, const QString& text,
                          const QJSValue& done) {
    auto finish = doneCallback(owner, done);
    if (!apply) {
        finish();
        return;
    }
    spawn([apply, text = text.toStdString(), finish]() mutable -> awaitable<void> {
        try {
            co_await callWithText(apply, text);
        } catch (...) {
        }
        finish();
    });
}

void UiActions::acceptPendingOffer() { enqueueFileRequest(operations_.acceptPendingOffer); }

void UiActions::rejectPendingOffer() { enqueueFileRequest(operations_.rejectPendingOffer); }

void UiActions::cancelActiveTransfer() { enqueueFileRequest(operations_.cancelActiveTransfer); }

void UiActions::sendFile(const QUrl& file) {
    if (!operations_.sendFile || !file.isLocalFile()) return;
    // Binding the path now gives the queue a call without arguments, like the other file requests.
    enqueueFileRequest([send = operations_.sendFile, path = file.toLocalFile().toStdString()] { return send(path); });
}

void UiActions::enqueueFileRequest(const UiOperations::Call& call) {
    if (!call) return;
    fileRequests_.push_back(call);
    if (drainingFileRequests_) return;
    // Set before spawning, so that at most one drain task runs. If the user accepts and then
    // declines while the accept is still awaited, the second call only appends, and the running
    // drain picks the decline up afterwards.
    drainingFileRequests_ = true;
    spawn([guard = QPointer<UiActions>(this)]() -> awaitable<void> {
        if (guard) co_await guard->drainFileRequests();
    });
}

// This object may be destroyed during an await, so members are reached only through the guard,
// which is tested again after each request. Requests still queued at that point vanish with the
// object.
awaitable<void> UiActions::drainFileRequests() {
    QPointer<UiActions> guard(this);
    while (guard && !guard->fileRequests_.empty()) {
        // Moved into the coroutine frame first, because the queue may grow or be destroyed while
        // the call is awaited.
        UiOperations::Call next = std::move(guard->fileRequests_.front());
        guard->fileRequests_.pop_front();
        co_await callIgnoringErrors(next);
    }
    // No await lies between finding the queue empty and this reset, so on one thread no request
    // can slip in between and be left without a drain.
    if (guard) guard->drainingFileRequests_ = false;
}

}  // namespace korvalinth::ui
