/*
 * Starts a message bus daemon from a generated configuration, connects to it, and can add a mock
 * login service that is told to emit signals. The constructor works in strict order, since each
 * step needs the one before: configuration, daemon, socket, connection, mock. Its waits are
 * bounded and do not throw when they run out, so hasLogind is how a test learns whether the mock
 * is really there.
 */
#pragma once

// A system bus of the test's own: a dbus-daemon on a socket in a temporary
// folder, optionally with python3-dbusmock's logind in place of logind.

#include "support/RunOnMain.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>

namespace korvalinth::testing {

inline const QString kLogind = QStringLiteral("org.freedesktop.login1");

class PrivateSystemBus {
public:
    explicit PrivateSystemBus(bool withLogind) {
        socketPath_ = dir_.filePath("system_bus_socket");
        const auto config = dir_.filePath("system.conf").toStdString();
        // The temporary stream closes at the end of this statement, so the whole configuration is
        // on disk before the daemon reads it.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>system</type>\n"
                              << "<listen>unix:path=" << socketPath_.toStdString() << "</listen>\n"
                              << "<auth>EXTERNAL</auth>\n"
                                 "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>\n"
                                 "<allow send_type=\"method_call\"/><allow send_type=\"method_return\"/>\n"
                                 "<allow send_type=\"error\"/><allow send_type=\"signal\"/>\n"
                                 "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>\n"
                                 "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/></policy>\n"
                                 "</busconfig>\n";
        for (auto* process : {&daemon_, &logind_}) {
            process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });  // ends with the test
        }
        // Without forking, the daemon stays the direct child that QProcess tracks, so the
        // destructor can end it.
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + QString::fromStdString(config), QStringLiteral("--nofork"),
                       QStringLiteral("--nopidfile")});
        daemon_.waitForStarted(5000);
        // A started process is not yet a listening one; the socket file appearing is the sign that
        // connecting can be tried.
        pumpUntil([&] { return QFile::exists(socketPath_); }, std::chrono::seconds(5));
        // Qt keeps connections by name, so the counter gives each bus its own ("test-bus-1", then
        // "test-bus-2"); a reused name could return a connection to an earlier daemon.
        bus_.emplace(QDBusConnection::connectToBus(address(), QStringLiteral("test-bus-%1").arg(++connections_)));
        if (!withLogind) return;

        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address());
        logind_.setProcessEnvironment(environment);
        logind_.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                       QStringLiteral("--template"), QStringLiteral("logind")});
        // The mock owns its name only some time after Python starts, so calls made earlier could
        // fail.
        pumpUntil([&] { return bus_->interface()->isServiceRegistered(kLogind).value(); }, std::chrono::seconds(15));
    }

    ~PrivateSystemBus() {
        QDBusConnection::disconnectFromBus(bus_->name());
        // The mock goes first, while its bus is still up. Each process gets five seconds to end
        // after SIGTERM before it is killed; a mock that was never started is skipped.
        for (auto* process : {&logind_, &daemon_}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            if (!process->waitForFinished(5000)) process->kill(), process->waitForFinished(5000);
        }
    }

    QString address() const { return QStringLiteral("unix:path=") + socketPath_; }
    const QDBusConnection& bus() const { return *bus_; }
    bool hasLogind() const { return bus_->interface()->isServiceRegistered(kLogind).value(); }

    // logind's stand-in sends PrepareForSleep(sleeping).
    void prepareForSleep(bool sleeping) const {
        auto call = QDBusMessage::createMethodCall(kLogind, QStringLiteral("/org/freedesktop/login1"),
                                                   QStringLiteral("org.freedesktop.DBus.Mock"),
                                                   QStringLiteral("EmitSignal"));
        // EmitSignal takes interface, signal name, signature and an array of arguments. The outer
        // QVariant keeps the list as one array argument: for true, the last two are "b" and
        // [true].
        call << QStringLiteral("org.freedesktop.login1.Manager") << QStringLiteral("PrepareForSleep")
             << QStringLiteral("b") << QVariant(QVariantList{QVariant(sleeping)});
        const auto reply = bus_->call(call, QDBus::Block, 5000);
        EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    }

private:
    static inline int connections_ = 0;
    // Declared before the processes so that it is destroyed after them, and the folder with the
    // socket outlives the daemon.
    QTemporaryDir dir_;
    QString socketPath_;
    QProcess daemon_;
    QProcess logind_;
    // Empty until the daemon's socket has been waited for, as the connection can only be made
    // then.
    std::optional<QDBusConnection> bus_;
};

}  // namespace korvalinth::testing
