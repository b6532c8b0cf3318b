#pragma once

// Locks and unlocks the test environment's gnome-keyring (tools/in-test-env)
// on the session bus, as a screen lock and the user's password would. Main
// thread; blocking D-Bus calls.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace korvalinth::testing {

inline constexpr const char* kTestKeyringPassword = "korvalinth-test";  // tools/in-test-env's

// A Secret Service secret as the "plain" session carries it.
struct PlainSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

inline QDBusArgument& operator<<(QDBusArgument& out, const PlainSecret& secret) {
    out.beginStructure();
    out << secret.session << secret.parameters << secret.value << secret.contentType;
    out.endStructure();
    return out;
}

inline const QDBusArgument& operator>>(const QDBusArgument& in, PlainSecret& secret) {
    in.beginStructure();
    in >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    in.endStructure();
    return in;
}

}  // namespace korvalinth::testing

Q_DECLARE_METATYPE(korvalinth::testing::PlainSecret)

namespace korvalinth::testing {

inline const QString kLoginCollection = QStringLiteral("/org/freedesktop/secrets/collection/login");

inline QDBusInterface secretService(const char* interface = "org.freedesktop.Secret.Service") {
    return QDBusInterface(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                          QString::fromLatin1(interface), QDBusConnection::sessionBus());
}

inline bool keyringLocked() {
    QDBusInterface collection(QStringLiteral("org.freedesktop.secrets"), kLoginCollection,
                              QStringLiteral("org.freedesktop.Secret.Collection"), QDBusConnection::sessionBus());
    return collection.property("Locked").toBool();
}

inline bool lockKeyring() {
    auto service = secretService();
    auto reply = service.call(QStringLiteral("Lock"), QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kLoginCollection)}));
    return reply.type() == QDBusMessage::ReplyMessage && keyringLocked();
}

// gnome-keyring's own unlock with the password, which needs no prompt.
inline bool unlockKeyring() {
    qDBusRegisterMetaType<PlainSecret>();
    auto service = secretService();
    auto opened = service.call(QStringLiteral("OpenSession"), QStringLiteral("plain"),
                               QVariant::fromValue(QDBusVariant(QString())));
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2) return false;
    const PlainSecret password{opened.arguments().at(1).value<QDBusObjectPath>(), {}, kTestKeyringPassword,
                               QStringLiteral("text/plain")};
    auto internal = secretService("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface");
    auto unlocked = internal.call(QStringLiteral("UnlockWithMasterPassword"),
                                  QVariant::fromValue(QDBusObjectPath(kLoginCollection)), QVariant::fromValue(password));
    return unlocked.type() == QDBusMessage::ReplyMessage && !keyringLocked();
}

}  // namespace korvalinth::testing
