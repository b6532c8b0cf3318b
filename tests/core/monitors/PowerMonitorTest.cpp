#include "core/logging/LogStore.h"
#include "core/monitors/PowerMonitor.h"
#include "platform/power/LogindSleepWakeSource.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Timing.h"
#include "support/RunOnMain.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>
#include <fstream>

namespace korvalinth {
namespace {

using namespace std::chrono_literals;
using Event = PowerMonitor::Event;

const QString kLogind = QStringLiteral("org.freedesktop.login1");

// A system bus of the test's own: a dbus-daemon on a socket in a temporary
// folder, optionally with python3-dbusmock's logind in place of logind.
class PrivateSystemBus {
public:
    explicit PrivateSystemBus(bool withLogind) {
        socketPath_ = dir_.filePath("system_bus_socket");
        const auto config = dir_.filePath("system.conf").toStdString();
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
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--config-file=") + QString::fromStdString(config), QStringLiteral("--nofork"),
                       QStringLiteral("--nopidfile")});
        daemon_.waitForStarted(5000);
        testing::pumpUntil([&] { return QFile::exists(socketPath_); }, 5s);
        bus_.emplace(QDBusConnection::connectToBus(address(), QStringLiteral("test-bus-%1").arg(++connections_)));
        if (!withLogind) return;

        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address());
        logind_.setProcessEnvironment(environment);
        logind_.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                       QStringLiteral("--template"), QStringLiteral("logind")});
        testing::pumpUntil([&] { return bus_->interface()->isServiceRegistered(kLogind).value(); }, 15s);
    }

    ~PrivateSystemBus() {
        QDBusConnection::disconnectFromBus(bus_->name());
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
        call << QStringLiteral("org.freedesktop.login1.Manager") << QStringLiteral("PrepareForSleep")
             << QStringLiteral("b") << QVariant(QVariantList{QVariant(sleeping)});
        const auto reply = bus_->call(call, QDBus::Block, 5000);
        EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    }

private:
    static inline int connections_ = 0;
    QTemporaryDir dir_;
    QString socketPath_;
    QProcess daemon_;
    QProcess logind_;
    std::optional<QDBusConnection> bus_;
};

class PowerMonitorTest : public ::testing::Test {
protected:
    std::unique_ptr<PowerMonitor> monitorOn(const QDBusConnection& bus) {
        return std::make_unique<PowerMonitor>(runtime_.pool(), runtime_.main(),
                                              std::make_unique<platform::LogindSleepWakeSource>(bus));
    }

    void start(PowerMonitor& monitor) {
        testing::runOnMain(runtime_, [&] { return monitor.start(); });
    }
    Subscription<Event> subscribe(PowerMonitor& monitor) {
        return testing::runOnMain(runtime_, [&] { return monitor.events(); });
    }

    // The next element; `ended` when the stream ended, `none` when nothing came.
    enum class Next { willSleep, didWake, ended, none };
    Next next(Subscription<Event>& stream, std::chrono::milliseconds limit = 5s) {
        try {
            auto value = testing::runOnMain(runtime_, [&]() -> awaitable<std::optional<Event>> {
                co_return co_await runtime::withTimeout(limit, [&] { return stream.next(); });
            });
            if (!value) return Next::ended;
            return *value == Event::willSleep ? Next::willSleep : Next::didWake;
        } catch (const runtime::TimeoutError&) {
            return Next::none;
        }
    }

    static int unavailabilityLines() {
        int lines = 0;
        for (const auto& entry : LogStore::shared().entries()) {
            if (entry.message.rfind("PowerMonitor: sleep and wake are not observed: ", 0) == 0) ++lines;
        }
        return lines;
    }

    runtime::Runtime runtime_;
};

TEST_F(PowerMonitorTest, LogindSignalsReachEachStreamInOrder) {
    PrivateSystemBus system(true);
    ASSERT_TRUE(system.hasLogind());
    auto monitor = monitorOn(system.bus());
    start(*monitor);
    auto first = subscribe(*monitor);

    system.prepareForSleep(true);
    system.prepareForSleep(false);
    system.prepareForSleep(false);
    EXPECT_EQ(next(first), Next::willSleep);
    EXPECT_EQ(next(first), Next::didWake);
    EXPECT_EQ(next(first), Next::didWake);

    auto second = subscribe(*monitor);
    system.prepareForSleep(true);
    EXPECT_EQ(next(first), Next::willSleep);
    EXPECT_EQ(next(second), Next::willSleep) << "earlier events are not replayed";

    start(*monitor);  // a restart ends the earlier streams
    EXPECT_EQ(next(first), Next::ended);
    EXPECT_EQ(next(second), Next::ended);

    auto third = subscribe(*monitor);
    system.prepareForSleep(false);
    system.prepareForSleep(true);
    EXPECT_EQ(next(third), Next::didWake);
    EXPECT_EQ(next(third), Next::willSleep);
    EXPECT_EQ(next(third, 500ms), Next::none) << "one observer per signal after the restart";
}

TEST_F(PowerMonitorTest, WithoutLogindSaysSoOnceAndDeliversNothing) {
    PrivateSystemBus withoutLogind(false);
    ASSERT_FALSE(withoutLogind.hasLogind());
    auto noBus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/korvalinth-bus"),
                                               QStringLiteral("test-no-bus"));
    ASSERT_FALSE(noBus.isConnected());

    for (const auto* bus : std::vector<const QDBusConnection*>{&withoutLogind.bus(), &noBus}) {
        const int before = unavailabilityLines();
        auto monitor = monitorOn(*bus);
        start(*monitor);
        auto stream = subscribe(*monitor);
        start(*monitor);
        stream = subscribe(*monitor);
        EXPECT_TRUE(testing::pumpUntil([&] { return unavailabilityLines() > before; }, 5s));
        EXPECT_EQ(next(stream, 500ms), Next::none);
        EXPECT_EQ(unavailabilityLines(), before + 1);
    }
    QDBusConnection::disconnectFromBus(noBus.name());
}

}  // namespace
}  // namespace korvalinth
