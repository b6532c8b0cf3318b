#include "platform/keychain/SecretServiceKeychain.h"

#include "platform/runtime/EventStream.h"
#include "platform/runtime/Serial.h"

#include <QTimer>
#include <qt6keychain/keychain.h>

namespace korvalinth::keychain {
namespace {

using namespace std::chrono_literals;

// A locked keyring asks the desktop for an unlock prompt; nobody may ever
// answer it (no prompter, a locked screen). Past this wait the operation counts
// as refused and the caller goes on with what it holds; the job itself runs on.
constexpr auto kAnswerLimit = 15s;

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

// Starts `job` (main thread) and waits for its end; `collect` reads the
// finished job's results before QtKeychain deletes it.
template <class Job, class Collect>
awaitable<KeychainRead> runJob(Job* job, Collect collect) {
    runtime::EventStream<KeychainRead> done;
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

}  // namespace

awaitable<KeychainRead> SecretServiceKeychain::read(std::string service, std::string account) {
    return runtime::runOn(main_, [service, account]() -> awaitable<KeychainRead> {
        auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service));
        job->setKey(QString::fromStdString(account));
        co_return co_await runJob(job, [](QKeychain::ReadPasswordJob& finished) {
            return finished.binaryData().toStdString();
        });
    });
}

// The callables below are named before the co_await (see runtime/Serial.h).
awaitable<KeychainStatus> SecretServiceKeychain::write(std::string service, std::string account, std::string data) {
    auto job = [service, account, data]() -> awaitable<KeychainRead> {
        auto* write = new QKeychain::WritePasswordJob(QString::fromStdString(service));
        write->setKey(QString::fromStdString(account));
        write->setBinaryData(QByteArray::fromStdString(data));
        co_return co_await runJob(write, [](QKeychain::WritePasswordJob&) { return std::string(); });
    };
    auto result = co_await runtime::runOn(main_, std::move(job));
    co_return result.status;
}

awaitable<KeychainStatus> SecretServiceKeychain::remove(std::string service, std::string account) {
    auto job = [service, account]() -> awaitable<KeychainRead> {
        auto* removal = new QKeychain::DeletePasswordJob(QString::fromStdString(service));
        removal->setKey(QString::fromStdString(account));
        co_return co_await runJob(removal, [](QKeychain::DeletePasswordJob&) { return std::string(); });
    };
    auto result = co_await runtime::runOn(main_, std::move(job));
    co_return result.status;
}

}  // namespace korvalinth::keychain
