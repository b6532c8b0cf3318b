/*
 * Holds the observable state of the current room and its remote session. The absence of a room id
 * means that no room is current, which is what FloatingWindowController tests before it shows its
 * window. The values are set one by one, so ending a session means resetting each of them.
 */
#pragma once

#include "core/state/StateProperty.h"

#include <QObject>

namespace korvalinth {

// What the current remote session may do.
struct ConnectionPermissions {
    // Both flags default to true, so a default-constructed value permits everything; a restriction
    // has to be set explicitly.
    bool allowRemoteControl = true;
    bool allowFileTransfer = true;

    // Compares member by member, so a new flag takes part automatically, whereas toQml() must be
    // extended by hand.
    bool operator==(const ConnectionPermissions&) const = default;
    // {allowRemoteControl, allowFileTransfer}
    QVariant toQml() const;
};

// The current room and remote session; written by the signalling session and
// the session coordinator. Main thread.
class RoomState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant currentRoomId READ currentRoomIdForQml NOTIFY currentRoomIdChanged)
    Q_PROPERTY(QVariant sessionStartTime READ sessionStartTimeForQml NOTIFY sessionStartTimeChanged)
    Q_PROPERTY(QVariant peerSessionIp READ peerSessionIpForQml NOTIFY peerSessionIpChanged)
    Q_PROPERTY(QVariant peerSessionLocation READ peerSessionLocationForQml NOTIFY peerSessionLocationChanged)
    Q_PROPERTY(QVariant connectionPermissions READ connectionPermissionsForQml NOTIFY connectionPermissionsChanged)

public:
    using QObject::QObject;

    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, currentRoomId, CurrentRoomId);
    KORVALINTH_STATE_PROPERTY(std::optional<Date>, sessionStartTime, SessionStartTime);
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, peerSessionIp, PeerSessionIp);
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, peerSessionLocation, PeerSessionLocation);
    // The two flags form one property: to change one, set a whole new value with the other carried
    // over. Both share one change signal.
    KORVALINTH_STATE_PROPERTY(ConnectionPermissions, connectionPermissions, ConnectionPermissions);

Q_SIGNALS:
    void currentRoomIdChanged();
    void sessionStartTimeChanged();
    void peerSessionIpChanged();
    void peerSessionLocationChanged();
    void connectionPermissionsChanged();
};

}  // namespace korvalinth
