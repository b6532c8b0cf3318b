#pragma once

#include "core/logging/AppLogger.h"
#include "platform/runtime/Runtime.h"

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <deque>
#include <functional>
#include <string>

namespace korvalinth::ui {

// The service calls that the screens' buttons start. The application fills
// the table as the services exist; an action without an operation does nothing.
struct UiOperations {
    using Call = std::function<awaitable<void>()>;
    using CallWithText = std::function<awaitable<void>(std::string)>;

    Call signIn;
    Call cancelSignIn;
    Call signOut;
    CallWithText reconnect;  // the reason
    Call rotateAccessCode;
    Call acceptPendingOffer;
    Call rejectPendingOffer;
    CallWithText sendFile;  // a local file's path
    Call cancelActiveTransfer;
    // The signalling server just saved (checked beforehand); "" returns to
    // the automatic choice.
    CallWithText applySignalServer;
    CallWithText applyConsoleServer;  // the console URL just saved, as typed
};

// What a button press does: each action starts an unstructured task on the
// main thread that awaits the service and ends; the caller never waits. The
// file-transfer requests go one after another in the order the user gave them,
// so a decline added by closing the incoming-file alert never overtakes the
// accept that closed it.
class UiActions : public QObject {
    Q_OBJECT

public:
    UiActions(runtime::MainExecutor main, UiOperations operations, QObject* parent = nullptr);

    // Sign in through the browser; on success, reconnect signalling with the host token.
    Q_INVOKABLE void signIn();
    // Gives up the sign-in under way.
    Q_INVOKABLE void cancelSignIn();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void reconnect(const QString& reason);
    // Renews the Access Code; a failure is logged. `done` runs on the main
    // thread afterwards, only while `owner` (the view that asked) still exists.
    Q_INVOKABLE void renewAccessCode(QObject* owner, const QJSValue& done);
    Q_INVOKABLE void acceptPendingOffer();
    Q_INVOKABLE void rejectPendingOffer();
    Q_INVOKABLE void sendFile(const QUrl& file);
    Q_INVOKABLE void cancelActiveTransfer();
    // The settings' Save buttons; `done` as for renewAccessCode.
    Q_INVOKABLE void applySignalServer(QObject* owner, const QString& url, const QJSValue& done);
    Q_INVOKABLE void applyConsoleServer(QObject* owner, const QString& url, const QJSValue& done);

private:
    void spawn(std::function<awaitable<void>()> body);
    void applyText(const UiOperations::CallWithText& apply, QObject* owner, const QString& text,
                   const QJSValue& done);
    void enqueueFileRequest(const UiOperations::Call& call);
    awaitable<void> drainFileRequests();

    runtime::MainExecutor main_;
    UiOperations operations_;
    std::deque<UiOperations::Call> fileRequests_;
    bool drainingFileRequests_ = false;
};

}  // namespace korvalinth::ui
