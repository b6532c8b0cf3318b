#pragma once

#include "core/state/AuthUser.h"
#include "core/state/StateProperty.h"

#include <QObject>

namespace korvalinth {

// The sign-in state shown by the screens; written only by the sign-in service.
// Main thread. In QML `phase` reads as its case name ("loggedIn").
class AuthState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant phase READ phaseForQml NOTIFY phaseChanged)
    Q_PROPERTY(QVariant user READ userForQml NOTIFY userChanged)
    Q_PROPERTY(QVariant deviceId READ deviceIdForQml NOTIFY deviceIdChanged)
    Q_PROPERTY(QVariant loginError READ loginErrorForQml NOTIFY loginErrorChanged)

public:
    enum class Phase { initializing, loggedOut, loggingIn, loggedIn };
    Q_ENUM(Phase)

    using QObject::QObject;

    // A token bundle's user and console device id become current: sets
    // `user`, `deviceId`, clears `loginError` and sets `phase` to loggedIn,
    // in that order, each through its comparing setter.
    void apply(const std::optional<AuthUser>& user, const std::string& deviceId);

    KORVALINTH_STATE_PROPERTY(Phase, phase, Phase, Phase::initializing);
    KORVALINTH_STATE_PROPERTY(std::optional<AuthUser>, user, User);
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, deviceId, DeviceId);
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, loginError, LoginError);

Q_SIGNALS:
    void phaseChanged();
    void userChanged();
    void deviceIdChanged();
    void loginErrorChanged();
};

}  // namespace korvalinth
