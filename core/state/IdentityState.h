/*
 * Holds the device's identity values as separate observable properties, each with its own signal.
 * The properties reach QML as QVariants through the generated ...ForQml readers, while C++ uses
 * the typed values. There is no logic here that ties the values together, so a writer that updates
 * several of them causes separate notifications, and a listener may see some new values next to
 * old ones.
 */
#pragma once

#include "core/state/StateProperty.h"
#include "platform/device/PlatformName.h"

#include <QObject>

namespace korvalinth {

// The device identity shown by the screens; written only by the identity
// coordinator. Main thread.
class IdentityState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant deviceId READ deviceIdForQml NOTIFY deviceIdChanged)
    Q_PROPERTY(QVariant accessCode READ accessCodeForQml NOTIFY accessCodeChanged)
    Q_PROPERTY(QVariant uuid READ uuidForQml NOTIFY uuidChanged)
    Q_PROPERTY(QVariant macAddress READ macAddressForQml NOTIFY macAddressChanged)
    Q_PROPERTY(QVariant deviceName READ deviceNameForQml NOTIFY deviceNameChanged)
    Q_PROPERTY(QVariant hostname READ hostnameForQml NOTIFY hostnameChanged)
    Q_PROPERTY(QVariant osVersion READ osVersionForQml NOTIFY osVersionChanged)
    Q_PROPERTY(QVariant platform READ platformForQml NOTIFY platformChanged)
    Q_PROPERTY(QVariant clientVersion READ clientVersionForQml NOTIFY clientVersionChanged)

public:
    using QObject::QObject;

    // An optional property can be absent, which is distinct from an empty string; readers must
    // handle both.
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, deviceId, DeviceId);
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, accessCode, AccessCode);
    // A plain string, like `platform`: there is no absent state to test for.
    KORVALINTH_STATE_PROPERTY(std::string, uuid, Uuid);
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, macAddress, MacAddress);
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, deviceName, DeviceName);
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, hostname, Hostname);
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, osVersion, OsVersion);
    // Given an initial value, so it can be read before the coordinator has written anything.
    KORVALINTH_STATE_PROPERTY(std::string, platform, Platform, platform::kPlatformName);
    KORVALINTH_STATE_PROPERTY(std::optional<std::string>, clientVersion, ClientVersion);

Q_SIGNALS:
    // Each name must match the NOTIFY clause of its property above; renaming one means changing
    // both.
    void deviceIdChanged();
    void accessCodeChanged();
    void uuidChanged();
    void macAddressChanged();
    void deviceNameChanged();
    void hostnameChanged();
    void osVersionChanged();
    void platformChanged();
    void clientVersionChanged();
};

}  // namespace korvalinth
