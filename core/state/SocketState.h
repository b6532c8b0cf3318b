/*
 * Keeps five facts about the connection that QML can bind to. A setter emits its property's signal
 * when the new value differs from the old, so a repeated write wakes no binding. QML reads pass
 * through QVariant, where an absent optional arrives as null.
 */
#pragma once

#include "core/state/StateProperty.h"

#include <QObject>

namespace korvalinth {

// The signalling connection as the screens show it; written only by the
// signalling session. Main thread.
class SocketState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant isConnected READ isConnectedForQml NOTIFY isConnectedChanged)
    Q_PROPERTY(QVariant connectionError READ connectionErrorForQml NOTIFY connectionErrorChanged)
    Q_PROPERTY(QVariant retryCount READ retryCountForQml NOTIFY retryCountChanged)
    Q_PROPERTY(QVariant serverURL READ serverURLForQml NOTIFY serverURLChanged)
    Q_PROPERTY(QVariant lastConnectedAt READ lastConnectedAtForQml NOTIFY lastConnectedAtChanged)

public:
    using QObject::QObject;

    KORVALINTH_STATE_PROPERTY(bool, isConnected, IsConnected, false);
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, connectionError, ConnectionError);
    KORVALINTH_STATE_PROPERTY(int, retryCount, RetryCount, 0);
    // The signalling server's URL text.
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, serverURL, ServerURL);
    KORVALINTH_STATE_PROPERTY(std::optional<Date>, lastConnectedAt, LastConnectedAt);

Q_SIGNALS:
    // The generated setters emit these by joining the field's name with Changed, so renaming a
    // field above means renaming its signal and its Q_PROPERTY as well.
    void isConnectedChanged();
    void connectionErrorChanged();
    void retryCountChanged();
    void serverURLChanged();
    void lastConnectedAtChanged();
};

}  // namespace korvalinth
