#include "platform/keychain/SecretServiceKeychain.h"

#include "platform/runtime/EventStream.h"
#include "platform/runtime/Serial.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLibrary>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace korvalinth::keychain {
namespace {

using namespace std::chrono_literals;

// A locked keyring asks the desktop for an unlock prompt; nobody may ever
// answer it (no prompter, a locked screen). Past this wait the operation counts
// as refused and the caller goes on with what it holds; the job itself runs on.
constexpr auto kAnswerLimit = 15s;
constexpr int kLockQueryLimitMs = 2000;

KeychainStatus statusOf(QKeychain::Error error) {
    switch (error) {
        case QKeychain::NoError:
            return KeychainStatus::success;
        case QKeychain::EntryNotFound:
            return KeychainStatus::itemNotFound;
        case QKeychain::NoBackendAvailable:
        case QKeychain::NotImplemented:
        case QKeychain::OtherError:  // what libsecret reports when no Secret Service answers on the bus
            return KeychainStatus::unavailable;
        default:
            return KeychainStatus::failed;
    }
}

// libsecret, under QtKeychain, keeps one connection to the Secret Service per
// process with the session it opened there. Once that daemon has gone and
// another holds the name, the session no longer exists and every operation
// fails; dropped, the connection is made afresh by the next operation.
void dropSecretServiceConnection() {
    using Disconnect = void (*)();
    static const auto disconnect =
        reinterpret_cast<Disconnect>(QLibrary::resolve(QStringLiteral("secret-1"), "secret_service_disconnect"));
    if (disconnect) disconnect();
}

// Starts the job made by `make` (main thread) and waits for its end; `collect`
// reads the finished job's results before QtKeychain deletes it.
template <class Make, class Collect>
awaitable<KeychainRead> runJobOnce(const Make& make, const Collect& collect) {
    runtime::EventStream<KeychainRead> done;
    auto* job = make();
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, [done, job, collect](QKeychain::Job*) {
        KeychainRead result{statusOf(job->error()), {}};
        if (result.status == KeychainStatus::success) result.data = collect(*job);
        done.push(std::move(result));
    });
    QTimer::singleShot(kAnswerLimit, job, [done] { done.push(KeychainRead{KeychainStatus::failed, {}}); });
    job->start();
    auto result = co_await done.next();
    co_return result.value_or(KeychainRead{});
}

// An operation that finds no Secret Service, or one that no longer knows this
// process's session, is tried once more on a new connection: the service may
// have come back since the connection was made.
template <class Make, class Collect>
awaitable<KeychainRead> runJob(Make make, Collect collect) {
    auto result = co_await runJobOnce(make, collect);
    if (result.status != KeychainStatus::unavailable) co_return result;
    dropSecretServiceConnection();
    co_return co_await runJobOnce(make, collect);
}

// libsecret answers a read from a locked keyring whose unlock prompt was
// closed unanswered as it answers a read of no item at all; only a keyring
// that is open can say that an item is missing.
bool defaultKeyringLocked() {
    auto get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                              QStringLiteral("/org/freedesktop/secrets/aliases/default"),
                                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const auto reply = QDBusConnection::sessionBus().call(get, QDBus::Block, kLockQueryLimitMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

}  // namespace

awaitable<KeychainRead> SecretServiceKeychain::read(std::string service, std::string account) {
    return runtime::runOn(main_, [service, account]() -> awaitable<KeychainRead> {
        auto make = [service, account] {
            auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service));
            job->setKey(QString::fromStdString(account));
            return job;
        };
        auto result = co_await runJob(make, [](QKeychain::ReadPasswordJob& finished) {
            return finished.binaryData().toStdString();
        });
        if (result.status == KeychainStatus::itemNotFound && defaultKeyringLocked())
            result.status = KeychainStatus::failed;
        co_return result;
    });
}

// The callables below are named before the co_await (see runtime/Serial.h).
awaitable<KeychainStatus> SecretServiceKeychain::write(std::string service, std::string account, std::string data) {
    auto job = [service, account, data]() -> awaitable<KeychainRead> {
        auto make = [service, account, data] {
            auto* write = new QKeychain::WritePasswordJob(QString::fromStdString(service));
            write->setKey(QString::fromStdString(account));
            write->setBinaryData(QByteArray::fromStdString(data));
            return write;
        };
        co_return co_await runJob(make, [](QKeychain::WritePasswordJob&) { return std::string(); });
    };
    auto result = co_await runtime::runOn(main_, std::move(job));
    co_return result.status;
}

awaitable<KeychainStatus> SecretServiceKeychain::remove(std::string service, std::string account) {
    auto job = [service, account]() -> awaitable<KeychainRead> {
        auto make = [service, account] {
            auto* removal = new QKeychain::DeletePasswordJob(QString::fromStdString(service));
            removal->setKey(QString::fromStdString(account));
            return removal;
        };
        co_return co_await runJob(make, [](QKeychain::DeletePasswordJob&) { return std::string(); });
    };
    auto result = co_await runtime::runOn(main_, std::move(job));
    co_return result.status;
}

}  // namespace korvalinth::keychain
