#pragma once

// The identity coordinator with in-memory defaults and keychain, a fixed
// machine, a fake signalling connection and a local signalling server.

#include "signalling/IdentityCoordinator.h"

#include "core/logging/LogStore.h"
#include "platform/defaults/MemoryDefaults.h"
#include "platform/keychain/Keychain.h"
#include "support/FakeSignalConnection.h"
#include "support/NodeServer.h"
#include "support/RunOnMain.h"
#include "support/TestHttp.h"
#include "platform/runtime/Timing.h"

#include <QSysInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace korvalinth::identitytest {

using namespace korvalinth;
using namespace std::chrono_literals;
using boost::urls::url;
using korvalinth::testing::FakeConnection;
using korvalinth::testing::FakeTokens;
using korvalinth::testing::pumpUntil;
using korvalinth::testing::runOnMain;
using korvalinth::testing::spawnNow;
using signalling::SocketClient;
namespace bj = boost::json;

// Nothing listens there: the first candidate is down.
inline const url kDownServer("http://127.0.0.1:9/");

// Gives the array form in which an ack arrives, holding a single object. An absent reason or
// message leaves its key out altogether, so a test can tell a missing text from an empty one.
inline bj::array ack(const char* status, std::optional<std::string> reason = {},
                     std::optional<std::string> message = {}) {
    bj::object answer{{"status", status}};
    if (reason) answer["reason"] = *reason;
    if (message) answer["message"] = *message;
    return bj::array{answer};
}

inline std::shared_ptr<platform::FixedSystemFacts> machine() {
    auto facts = std::make_shared<platform::FixedSystemFacts>();
    facts->interfaces = std::vector<platform::InterfaceAddress>{
        {"enp3s0", true, true, {0x0a, 0xb0, 0x0c, 0x01, 0x02, 0xff}}};
    facts->osReleaseText = "ID=debian\nVERSION_ID=\"12\"\n";
    // The line break is part of the input here and in the vendor below; the tests expect both
    // names without it.
    facts->product = "ThinkPad X1 Carbon\n";
    facts->vendor = "LENOVO\n";
    return facts;
}

// The waits before repeated Device ID requests: each is recorded and lasts
// until the test lets it pass (or it is cancelled).
class HeldWaits {
public:
    awaitable<void> wait(std::chrono::steady_clock::duration length) {
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            index = waits_.size();
            waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(length));
        }
        while (released_ <= index) co_await runtime::sleepFor(2ms);
    }
    std::vector<std::chrono::milliseconds> waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    void restart() {
        std::lock_guard lock(mutex_);
        waits_.clear();
        released_ = 0;
    }
    // Lets every wait so far pass.
    void releaseAll() {
        std::lock_guard lock(mutex_);
        released_ = waits_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> waits_;
    std::atomic<std::size_t> released_{0};
};

class IdentityCoordinatorTest : public ::testing::Test {
protected:
    IdentityCoordinatorTest() {
        // The log store is shared by the whole process, so lines from an earlier test would
        // otherwise be counted in this one.
        LogStore::shared().clear();
        build({kDownServer, url(server.url())});
    }
    // Members are destroyed only after this body, so the runtime is stopped while everything its
    // tasks refer to still exists.
    ~IdentityCoordinatorTest() override { rt.stop(); }

    // A coordinator (and server choice) as at a new start of the application.
    void build(std::vector<url> candidates) {
        coordinator.reset();
        session.reset();
        manager = std::make_unique<ServerManager>(
            rt.pool(), std::move(candidates),
            [this](url base, std::chrono::steady_clock::duration limit) { return http.health(base, limit); },
            defaults);
        session = std::make_unique<SignalSession>(SignalSession::Collaborators{
            rt.pool(), rt.main(), *manager, tokens, connection, socketState, room, AppLogger::shared()});
        coordinator = std::make_unique<IdentityCoordinator>(
            IdentityCoordinator::Collaborators{rt.pool(), rt.main(), http, *manager, *session, deviceInfo, identity,
                                               AppLogger::shared(), defaults, codes,
                                               [this](auto length) { return requestWaits.wait(length); },
                                               [] { return 0.0; }},
            [this] { return now; });
    }

    using Operation = awaitable<void> (IdentityCoordinator::*)();
    void run(Operation op, std::chrono::milliseconds limit = 20s) {
        // An exception from the operation comes out of this call, which rotate() relies on to turn
        // it into text.
        runOnMain(rt, [this, op]() -> awaitable<void> { co_await ((*coordinator).*op)(); }, limit);
    }
    // Starts the operation without waiting for it, so that two can overlap. A failure is kept in
    // the returned outcome's error instead of being thrown here.
    auto begin(Operation op) {
        return spawnNow(rt.main(), [this, op]() -> awaitable<void> { co_await ((*coordinator).*op)(); });
    }
    bool ready() {
        return runOnMain(rt, [this]() -> awaitable<bool> { co_return co_await coordinator->isReady(); });
    }
    // The error text of a rotation, or nothing when it succeeded.
    std::optional<std::string> rotate() {
        try {
            run(&IdentityCoordinator::rotateAccessCode);
            return std::nullopt;
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }

    // Writes to the stores alone; the identity in memory changes only when a start reads them.
    void storeIdentity(std::string deviceId, std::string code) {
        defaults.set("deviceId", {std::move(deviceId)});
        keychain.setItem(AccessCodeStore::service(), "accessCode", std::move(code));
    }
    // A start that finds this identity stored.
    void startWith(std::string deviceId, std::string code) {
        storeIdentity(std::move(deviceId), std::move(code));
        run(&IdentityCoordinator::bootstrap);
    }
    // Forgets the log lines and messages of earlier cases.
    void nextCase() {
        // The identity, the stores, the clock and the answer handler stay as they are, so later
        // cases build on earlier ones unless they set these anew.
        LogStore::shared().clear();
        connection.sent.clear();
    }
    std::optional<std::string> storedCode() const { return keychain.item(AccessCodeStore::service(), "accessCode"); }
    void forgetIdentity() {
        // Removal from the keychain is a coroutine, so it has to run on the runtime, and it is
        // finished before the rest is cleared.
        runOnMain(rt, [this]() -> awaitable<void> { co_await keychain.remove(AccessCodeStore::service(), "accessCode"); });
        defaults.remove("deviceId");
        identity.setDeviceId(std::nullopt);
        identity.setAccessCode(std::nullopt);
    }

    // The Device ID requests the signalling server received since the last call.
    bj::array retrieveRequests() {
        return korvalinth::testing::postJson(server.port(), "/test/retrieve-requests", bj::object{}).body.at("requests").as_array();
    }
    // Queues one answer for a coming Device ID request, held back by delayMs milliseconds.
    void queueRetrieveAnswer(int status, bj::value body, int delayMs = 0) {
        bj::object answer{{"status", status}, {"body", std::move(body)}, {"delayMs", delayMs}};
        korvalinth::testing::postJson(server.port(), "/test/retrieve-answers", bj::object{{"answers", bj::array{answer}}});
    }

    std::vector<std::string> logged() const {
        std::vector<std::string> lines;
        for (const auto& entry : LogStore::shared().entries()) {
            // Lines of other categories are left out, so count() and loggedStartingWith() see the
            // signal lines only.
            if (entry.category == AppLogger::Category::signal) lines.push_back(entry.message);
        }
        return lines;
    }
    int count(const std::string& line) const {
        // The whole line has to match, so a text that only begins a logged line counts as zero;
        // loggedStartingWith() is there for that.
        auto lines = logged();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    bool loggedStartingWith(const std::string& prefix) const {
        for (const auto& line : logged())
            if (line.starts_with(prefix)) return true;
        return false;
    }

    korvalinth::testing::NodeServer server{"signalling-server.js", {"--test-control"}};
    runtime::Runtime rt{4};
    MemoryDefaults defaults;
    keychain::MemoryKeychain keychain;
    AccessCodeStore codes{keychain, defaults, AppLogger::shared()};
    HTTPClient http{rt.pool()};
    FakeTokens tokens;
    FakeConnection connection;
    SocketState socketState;
    RoomState room;
    DeviceInfo deviceInfo{machine()};
    IdentityState identity;
    Date now = Date(std::chrono::hours(480000));
    HeldWaits requestWaits;
    std::unique_ptr<ServerManager> manager;
    std::unique_ptr<SignalSession> session;
    std::unique_ptr<IdentityCoordinator> coordinator;
};

}  // namespace korvalinth::identitytest
