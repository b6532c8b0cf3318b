#pragma once

// The gnome-keyring of a desktop of the test's own (tests/support/in-own-desktop)
// on the session bus: locked and unlocked as a screen lock and the user's
// password would, stopped as a crash would and started again. Main thread;
// blocking D-Bus calls.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include "support/ChildProcess.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

namespace korvalinth::testing {

// The throw-away password in-own-desktop made for this run's keyring.
inline QByteArray testKeyringPassword() {
    const char* password = std::getenv("KORVALINTH_TEST_KEYRING_PASSWORD");
    return password ? QByteArray(password) : QByteArray();
}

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
    const PlainSecret password{opened.arguments().at(1).value<QDBusObjectPath>(), {}, testKeyringPassword(),
                               QStringLiteral("text/plain")};
    auto internal = secretService("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface");
    auto unlocked = internal.call(QStringLiteral("UnlockWithMasterPassword"),
                                  QVariant::fromValue(QDBusObjectPath(kLoginCollection)), QVariant::fromValue(password));
    return unlocked.type() == QDBusMessage::ReplyMessage && !keyringLocked();
}

inline bool keyringRunning() {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
}

inline bool waitForKeyring(bool running) {
    for (int i = 0; i < 200; ++i) {
        if (keyringRunning() == running) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Kills the process that owns `name` on the session bus, as a crash would.
inline bool killOwnerOf(const QString& name) {
    const auto owner = QDBusConnection::sessionBus().interface()->servicePid(name);
    return owner.isValid() && owner.value() != 0 && ::kill(pid_t(owner.value()), SIGKILL) == 0;
}

// The keyring daemon killed: the Secret Service's name has no owner
// afterwards, and nothing on the bus starts another.
inline bool killKeyring() { return killOwnerOf(QStringLiteral("org.freedesktop.secrets")) && waitForKeyring(false); }

// The unlock prompt on the display goes away unanswered, as when the user
// closes it: the prompter's end dismisses it. False when no prompt was shown.
inline bool dismissUnlockPrompt() { return killOwnerOf(QStringLiteral("org.gnome.keyring.SystemPrompter")); }

// A keyring daemon that opens the same keyrings again, unlocked with the run's
// password as a login would. It ends with the object.
inline std::unique_ptr<ChildProcess> startKeyring() {
    auto daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{"bash", "-c",
                                 "exec gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 "
                                 "< <(printf %s \"$KORVALINTH_TEST_KEYRING_PASSWORD\")"},
        false);
    if (!waitForKeyring(true)) return nullptr;
    return daemon;
}

}  // namespace korvalinth::testing
