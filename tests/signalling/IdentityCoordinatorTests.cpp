/*
 * Drives IdentityCoordinator through starting, registering, identifying and access code rotation,
 * with HTTP going to a spawned Node server and socket messages to a fake connection. A test
 * typically scripts answers through queueRetrieveAnswer or connection.answer, runs an operation on
 * the main executor, then compares the in-memory identity, the stored defaults and keychain, the
 * messages sent and the log lines. Log lines live in one shared store and sent messages pile up in
 * the connection, so counts hold only from the last clearing. The coordinator's clock is the
 * fixture's own field, which tests move by hand to get past or stay inside the ten second limit
 * between Device ID requests.
 */
#include "signalling/IdentityCoordinator.h"

#include "core/logging/LogStore.h"
#include "platform/defaults/MemoryDefaults.h"
#include "platform/keychain/Keychain.h"
#include "support/FakeSignalConnection.h"
#include "support/NodeServer.h"
#include "support/RunOnMain.h"
#include "support/TestHttp.h"

#include <QSysInfo>

#include <gtest/gtest.h>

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

namespace {

// Nothing listens there: the first candidate is down.
const url kDownServer("http://127.0.0.1:9/");

// Builds the argument list of an acknowledgement: an array holding one object. Absent fields are
// left out rather than sent as null, so ack("error") gives [{"status":"error"}], which a failed
// registration logs as "? reason=?".
bj::array ack(const char* status, std::optional<std::string> reason = {}, std::optional<std::string> message = {}) {
    bj::object answer{{"status", status}};
    if (reason) answer["reason"] = *reason;
    if (message) answer["message"] = *message;
    return bj::array{answer};
}

// Fixed machine facts, so that the published values can be compared literally. The raw forms are
// not what gets published: the six address bytes become "0a:b0:0c:01:02:ff" with leading zeros
// kept, version "12" becomes "12.0.0", and the newlines ending the product and vendor texts are
// dropped.
std::shared_ptr<platform::FixedSystemFacts> machine() {
    auto facts = std::make_shared<platform::FixedSystemFacts>();
    facts->interfaces = std::vector<platform::InterfaceAddress>{
        {"enp3s0", true, true, {0x0a, 0xb0, 0x0c, 0x01, 0x02, 0xff}}};
    facts->osReleaseText = "ID=debian\nVERSION_ID=\"12\"\n";
    facts->product = "ThinkPad X1 Carbon\n";
    facts->vendor = "LENOVO\n";
    return facts;
}

// Owns the stores, the connection and the objects wired to them for one test. The destructor stops
// the runtime before any member goes away. Members are then destroyed in reverse order, so the
// coordinator goes before the session and manager, and those before the stores they were given.
class IdentityCoordinatorTest : public ::testing::Test {
protected:
    IdentityCoordinatorTest() {
        LogStore::shared().clear();
        // The down server comes first, so a test that keeps this setup and needs a Device ID also
        // checks that the choice moves on to the healthy second candidate.
        build({kDownServer, url(server.url())});
    }
    ~IdentityCoordinatorTest() override { rt.stop(); }

    // A coordinator (and server choice) as at a new start of the application.
    void build(std::vector<url> candidates) {
        // The old coordinator was given references to the session and manager, and the session one
        // to the manager, so they are released in that order before the manager is replaced.
        // Identity, stores, connection and clock survive a rebuild; only what the three objects
        // remember themselves is lost.
        coordinator.reset();
        session.reset();
        manager = std::make_unique<ServerManager>(
            rt.pool(), std::move(candidates),
            [this](url base, std::chrono::steady_clock::duration limit) { return http.health(base, limit); },
            defaults);
        session = std::make_unique<SignalSession>(SignalSession::Collaborators{
            rt.pool(), rt.main(), *manager, tokens, connection, socketState, room, AppLogger::shared()});
        // The clock is read through the fixture on each call, so changing now takes effect without
        // building a new coordinator.
        coordinator = std::make_unique<IdentityCoordinator>(
            IdentityCoordinator::Collaborators{rt.pool(), rt.main(), http, *manager, *session, deviceInfo, identity,
                                               AppLogger::shared(), defaults, codes},
            [this] { return now; });
    }

    using Operation = awaitable<void> (IdentityCoordinator::*)();
    // Blocks until the operation has ended and lets its exception reach the caller, which rotate
    // depends on. The limit turns an operation that never ends into a test failure.
    void run(Operation op, std::chrono::milliseconds limit = 20s) {
        runOnMain(rt, [this, op]() -> awaitable<void> { co_await ((*coordinator).*op)(); }, limit);
    }
    // Starts the operation without waiting and returns a handle with done and error. An exception
    // ends up in error instead of being thrown here, so two operations can overlap and be examined
    // afterwards.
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

    // Writes only the persistent stores. The in-memory identity stays as it was until a bootstrap
    // reads them.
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
        LogStore::shared().clear();
        connection.sent.clear();
    }
    std::optional<std::string> storedCode() const { return keychain.item(AccessCodeStore::service(), "accessCode"); }
    // Clears both halves of the identity, stored and in memory. Leaving either would let a later
    // check pass on a value from the case before. The keychain removal is a coroutine, so it has
    // to be run to its end on the main executor.
    void forgetIdentity() {
        runOnMain(rt, [this]() -> awaitable<void> { co_await keychain.remove(AccessCodeStore::service(), "accessCode"); });
        defaults.remove("deviceId");
        identity.setDeviceId(std::nullopt);
        identity.setAccessCode(std::nullopt);
    }

    // The Device ID requests the signalling server received since the last call.
    bj::array retrieveRequests() {
        return korvalinth::testing::postJson(server.port(), "/test/retrieve-requests", bj::object{}).body.at("requests").as_array();
    }
    // Scripts the server's answer to a coming Device ID request. With nothing queued the server
    // hands out an identity of its own, so one queued failure affects one request and the next can
    // succeed. The delay keeps a request open long enough for another operation to overlap it.
    void queueRetrieveAnswer(int status, bj::value body, int delayMs = 0) {
        bj::object answer{{"status", status}, {"body", std::move(body)}, {"delayMs", delayMs}};
        korvalinth::testing::postJson(server.port(), "/test/retrieve-answers", bj::object{{"answers", bj::array{answer}}});
    }

    std::vector<std::string> logged() const {
        std::vector<std::string> lines;
        for (const auto& entry : LogStore::shared().entries()) {
            if (entry.category == AppLogger::Category::signal) lines.push_back(entry.message);
        }
        return lines;
    }
    // Compares whole lines, so text after the expected words makes a line not count. Where the end
    // of a line varies, loggedStartingWith is used instead.
    int count(const std::string& line) const {
        auto lines = logged();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    bool loggedStartingWith(const std::string& prefix) const {
        for (const auto& line : logged())
            if (line.starts_with(prefix)) return true;
        return false;
    }

    // Declaration order matters here: the client needs the runtime's pool and the code store needs
    // the keychain and defaults, so those come first. The server is up before the constructor body
    // asks for its URL.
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
    // A fixed starting time keeps the throttling tests independent of the real clock.
    Date now = Date(std::chrono::hours(480000));
    std::unique_ptr<ServerManager> manager;
    std::unique_ptr<SignalSession> session;
    std::unique_ptr<IdentityCoordinator> coordinator;
};

}  // namespace

// With nothing stored, a start has to choose a server, draw an Access Code, send it with the
// machine facts, and only then keep the identity it was given.
TEST_F(IdentityCoordinatorTest, AFirstStartPublishesTheFactsAndObtainsAnIdentityFromTheChosenServer) {
    run(&IdentityCoordinator::bootstrap);

    const auto requests = retrieveRequests();  // at the healthy second candidate
    // Stops the test here on a wrong count, because the first element is read right after.
    ASSERT_EQ(requests.size(), 1u);
    // Node reports header names in lower case, hence the lower case lookups.
    const auto& headers = requests[0].at("headers").as_object();
    EXPECT_FALSE(headers.contains("authorization"));
    EXPECT_EQ(headers.at("content-type"), "application/json;charset=utf-8");
    EXPECT_EQ(headers.at("accept"), "application/json");
    const auto installId = defaults.string("installId");
    ASSERT_TRUE(installId);
    const auto host = QSysInfo::machineHostName().toStdString();
    // The code sent must be the one kept afterwards, so the expected body is built from the
    // identity after the start. The "?" makes a missing code show up as a readable mismatch
    // instead of an exception.
    EXPECT_EQ(requests[0].at("body"), (bj::object{{"mac_address", "0a:b0:0c:01:02:ff"},
                                                  {"uuid", *installId},
                                                  {"access_code", identity.accessCode().value_or("?")},
                                                  {"device_name", host},
                                                  {"device_model", "ThinkPad X1 Carbon"},
                                                  {"manufacturer", "LENOVO"},
                                                  {"os_family", "Linux"},
                                                  {"os_version", "12.0.0"},
                                                  {"platform", "Linux"},
                                                  {"client_version", deviceInfo.appVersion()}}));

    ASSERT_TRUE(identity.deviceId());
    EXPECT_EQ(identity.deviceId()->size(), 6u);
    // Memory and persistent storage must agree for both halves, or the next start would come up
    // under another identity than the one registered with the server.
    EXPECT_EQ(defaults.string("deviceId"), identity.deviceId());
    EXPECT_EQ(storedCode(), identity.accessCode());
    EXPECT_EQ(identity.accessCode()->size(), 6u);
    EXPECT_EQ(identity.uuid(), *installId);
    EXPECT_EQ(identity.macAddress(), "0a:b0:0c:01:02:ff");
    EXPECT_EQ(identity.hostname(), host);
    EXPECT_EQ(identity.deviceName(), host);
    EXPECT_EQ(identity.osVersion(), "12.0.0");
    EXPECT_EQ(identity.platform(), "Linux");
    EXPECT_EQ(identity.clientVersion(), deviceInfo.appVersion());
    EXPECT_EQ(count("Applied new deviceId=" + *identity.deviceId()), 1);
    EXPECT_TRUE(ready());
}

// The length is counted in characters, not bytes: "12345" followed by the two bytes c3 a9 is seven
// bytes but six characters and is used, while "1234567" is refused. A refused value is replaced by
// asking the server.
TEST_F(IdentityCoordinatorTest, OnlyAStoredDeviceIdOfSixCharactersIsUsed) {
    struct Case {
        std::string stored;
        bool used;
    };
    for (const auto& c : {Case{"", false}, Case{"12345", false}, Case{"1234567", false}, Case{"123456", true},
                          Case{"12345\xc3\xa9", true}}) {
        SCOPED_TRACE("stored \"" + c.stored + "\"");
        // Moves past the throttle, since the case before may just have asked for a Device ID.
        now += 1h;
        forgetIdentity();
        defaults.set("deviceId", {c.stored});

        run(&IdentityCoordinator::bootstrap);

        EXPECT_EQ(retrieveRequests().size(), c.used ? 0u : 1u);
        ASSERT_TRUE(identity.deviceId() && identity.accessCode());
        // Besides a used ID being kept, this checks that a refused one is really replaced and does
        // not linger in memory.
        EXPECT_EQ(identity.deviceId() == c.stored, c.used);
        // A missing Access Code beside a used Device ID is drawn and stored at once.
        EXPECT_EQ(storedCode(), identity.accessCode());
        EXPECT_EQ(identity.accessCode()->size(), 6u);
        // The log is not cleared between cases. The counts still stay apart because each case has
        // its own stored value and whole lines are compared.
        EXPECT_EQ(count("Using cached identity id=" + c.stored), c.used ? 1 : 0);
    }
}

// "OLD1" has four characters, so the six character rule for Device IDs is not applied to a stored
// Access Code.
TEST_F(IdentityCoordinatorTest, AnAccessCodeLeftInTheOldDefaultIsUsedUnchangedAndMovedToTheKeychain) {
    defaults.set("deviceId", {std::string("654321")});
    defaults.set("accessCode", {std::string("OLD1")});
    run(&IdentityCoordinator::bootstrap);
    EXPECT_EQ(identity.accessCode(), "OLD1");
    EXPECT_EQ(storedCode(), "OLD1");
    EXPECT_EQ(defaults.string("accessCode"), std::nullopt);

    build({url(server.url())});
    // With the in-memory code gone and the old default already removed, the second start can only
    // get "OLD1" from the keychain side.
    identity.setAccessCode(std::nullopt);
    run(&IdentityCoordinator::bootstrap);
    EXPECT_EQ(identity.accessCode(), "OLD1");
    // The server's record has not been read before in this test, so zero covers both starts.
    EXPECT_EQ(retrieveRequests().size(), 0u);
}

// Every case's retrieval fails, so the next start asks again; the clock decides whether it may.
TEST_F(IdentityCoordinatorTest, ASecondRetrievalWithinTenSecondsOfTheLastIsThrottled) {
    struct Case {
        const char* label;
        Date::duration after;
        bool throttled;
    };
    // The limit itself is already allowed: 9.999 s is throttled, 10 s is not. A clock set back
    // gives a negative elapsed time, which counts as less than ten seconds and is throttled too.
    for (const auto& c : {Case{"9.999 s later", 9999ms, true}, Case{"10 s later", 10s, false},
                          Case{"the clock went back", -1s, true}}) {
        SCOPED_TRACE(c.label);
        // A new coordinator has no last request time. Without it, the first start of the 10 s case
        // would itself be throttled, coming 9.999 s after the request of the case before.
        build({url(server.url())});
        forgetIdentity();
        LogStore::shared().clear();
        // Only one failure is queued. It leaves no Device ID, yet still starts the ten seconds; a
        // second request, if let through, gets the server's own answer and succeeds. That is why
        // having a Device ID at the end tells whether the second start was throttled.
        queueRetrieveAnswer(200, bj::object{{"success", false}, {"error", "busy"}});
        run(&IdentityCoordinator::bootstrap);
        now += c.after;
        run(&IdentityCoordinator::bootstrap);

        EXPECT_EQ(retrieveRequests().size(), c.throttled ? 1u : 2u);
        EXPECT_EQ(count("applyDeviceId throttled"), c.throttled ? 1 : 0);
        EXPECT_EQ(identity.deviceId().has_value(), !c.throttled);
    }
}

// A start that finds a retrieval in progress leaves at once, without a second request and without
// an error.
TEST_F(IdentityCoordinatorTest, AStartWhileARetrievalRunsReturnsSilently) {
    queueRetrieveAnswer(200, bj::object{{"success", true}, {"deviceId", "246810"}}, 500);
    auto first = begin(&IdentityCoordinator::bootstrap);
    // The uuid is filled in before the request goes out, so it serves as the sign that the first
    // start is under way. Beginning the second start earlier would not reliably overlap it.
    ASSERT_TRUE(pumpUntil([&] { return !identity.uuid().empty(); }));  // its retrieval is about to start
    auto second = begin(&IdentityCoordinator::bootstrap);
    ASSERT_TRUE(pumpUntil([&] { return first->done && second->done; }));
    EXPECT_FALSE(first->error);
    EXPECT_FALSE(second->error);
    EXPECT_EQ(retrieveRequests().size(), 1u);
    // Both guards would leave one request on the server; only the missing throttle line shows that
    // the running retrieval turned the second start away.
    EXPECT_EQ(count("applyDeviceId throttled"), 0);
    EXPECT_EQ(identity.deviceId(), "246810");
}

TEST_F(IdentityCoordinatorTest, AFailedRetrievalIsLoggedAndStoresNothing) {
    struct Case {
        int status;
        bj::value body;
        std::string logged;  // the whole line, or its start for "applyDeviceId error: Decode error: "
    };
    // A false success outweighs a deviceId sent along with it, and without an error text the
    // reason falls back to "no deviceId". A success that is not a boolean fails in decoding, where
    // only the start of the line is fixed.
    const std::vector<Case> cases = {
        {200, bj::object{{"success", true}}, "retrieveDeviceId failed: no deviceId"},
        {200, bj::object{{"success", false}, {"error", "quota exceeded"}}, "retrieveDeviceId failed: quota exceeded"},
        {200, bj::object{{"success", false}, {"deviceId", "135790"}}, "retrieveDeviceId failed: no deviceId"},
        {200, bj::object{{"success", true}, {"deviceId", "12345"}},
         "retrieveDeviceId failed: the deviceId given does not have six characters"},
        {200, bj::object{{"success", true}, {"deviceId", "1234567"}},
         "retrieveDeviceId failed: the deviceId given does not have six characters"},
        {200, bj::object{{"success", true}, {"deviceId", ""}},
         "retrieveDeviceId failed: the deviceId given does not have six characters"},
        {500, bj::object{{"error", "boom"}}, "applyDeviceId error: HTTP 500: {\"error\":\"boom\"}"},
        {200, bj::object{{"success", "yes"}}, "applyDeviceId error: Decode error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(bj::serialize(c.body));
        // A failed request counts for the throttle as well, so each case has to move the clock
        // before asking again.
        now += 1min;
        LogStore::shared().clear();
        queueRetrieveAnswer(c.status, c.body);
        run(&IdentityCoordinator::bootstrap);
        EXPECT_TRUE(loggedStartingWith(c.logged)) << (logged().empty() ? "" : logged().back());
        EXPECT_EQ(defaults.string("deviceId"), std::nullopt);
        // An Access Code was drawn and sent with the request, but it must not be kept when no
        // Device ID came back for it.
        EXPECT_EQ(storedCode(), std::nullopt);
        EXPECT_EQ(identity.deviceId(), std::nullopt);
        EXPECT_EQ(identity.accessCode(), std::nullopt);
        EXPECT_FALSE(ready());
    }
}

// The failure ends in the log and does not leave bootstrap as an exception. The ID set here exists
// only in memory, which shows that the failed start neither clears it nor writes it to the
// defaults.
TEST_F(IdentityCoordinatorTest, NoServerToAskIsLoggedAndChangesNothing) {
    build({kDownServer});
    identity.setDeviceId("111111");
    run(&IdentityCoordinator::bootstrap);
    EXPECT_EQ(count("applyDeviceId error: noCandidates"), 1);
    EXPECT_EQ(identity.deviceId(), "111111");
    EXPECT_EQ(defaults.string("deviceId"), std::nullopt);
}

// No start is run here: readiness follows from the in-memory identity alone, and an empty string
// counts the same as a missing value in either half.
TEST_F(IdentityCoordinatorTest, ReadyOnlyWithADeviceIdAndAnAccessCode) {
    struct Case {
        std::optional<std::string> deviceId, accessCode;
        bool ready;
    };
    for (const auto& c : {Case{{}, "K7M2QX", false}, Case{"", "K7M2QX", false}, Case{"123456", {}, false},
                          Case{"123456", "", false}, Case{"123456", "K7M2QX", true}}) {
        SCOPED_TRACE(c.deviceId.value_or("(none)") + " / " + c.accessCode.value_or("(none)"));
        identity.setDeviceId(c.deviceId);
        identity.setAccessCode(c.accessCode);
        EXPECT_EQ(ready(), c.ready);
    }
}

TEST_F(IdentityCoordinatorTest, RegisterAndIdentifySendTheCurrentIdentity) {
    startWith("123456", "K7M2QX");
    run(&IdentityCoordinator::registerDevice);
    run(&IdentityCoordinator::identifyDevice);

    const auto uuid = identity.uuid();
    const auto host = QSysInfo::machineHostName().toStdString();
    // Comparing the whole list checks the fields and also that exactly one message was sent.
    // Identification carries four of the six fields, without platform and hostname.
    EXPECT_EQ(connection.sentAs("register-device"),
              (std::vector<bj::value>{bj::object{{"deviceId", "123456"},
                                                 {"accessCode", "K7M2QX"},
                                                 {"uuid", uuid},
                                                 {"macAddress", "0a:b0:0c:01:02:ff"},
                                                 {"platform", "Linux"},
                                                 {"hostname", host}}}));
    EXPECT_EQ(connection.sentAs("device-identify"),
              (std::vector<bj::value>{bj::object{
                  {"deviceId", "123456"}, {"accessCode", "K7M2QX"}, {"uuid", uuid}, {"macAddress", "0a:b0:0c:01:02:ff"}}}));
    EXPECT_EQ(count("register-device success"), 1);
    EXPECT_EQ(count("device-identify success"), 1);
}

// The two operations differ in what they demand. Registration needs both halves non-empty, whereas
// identification needs a non-empty Device ID and an Access Code that is present, even if empty:
// "123456" with "" is identified but not registered.
TEST_F(IdentityCoordinatorTest, WithoutAnIdentityNothingIsSent) {
    struct Case {
        std::optional<std::string> deviceId, accessCode;
        bool identifies;
    };
    // An empty Access Code is still identified; registration needs both.
    for (const auto& c : {Case{{}, "K7M2QX", false}, Case{"", "K7M2QX", false}, Case{"123456", {}, false},
                          Case{"123456", "", true}}) {
        SCOPED_TRACE(c.deviceId.value_or("(none)") + " / " + c.accessCode.value_or("(none)"));
        nextCase();
        identity.setDeviceId(c.deviceId);
        identity.setAccessCode(c.accessCode);
        run(&IdentityCoordinator::registerDevice);
        run(&IdentityCoordinator::identifyDevice);
        EXPECT_EQ(connection.sentAs("register-device").size(), 0u);
        EXPECT_EQ(count("registerDevice skipped: identity not ready"), 1);
        EXPECT_EQ(connection.sentAs("device-identify").size(), c.identifies ? 1u : 0u);
    }
}

TEST_F(IdentityCoordinatorTest, ARegistrationRefusedAsConflictOrInvalidGetsANewDeviceIdAndRegistersAgain) {
    for (const std::string reason : {"conflict", "invalid"}) {
        SCOPED_TRACE(reason);
        // The repair of the case before asked for a Device ID, so without this step the next
        // repair would be throttled and no new ID would come.
        now += 1min;
        nextCase();
        startWith("111111", "OLD123");
        int registers = 0;
        connection.answer = [&](const std::string& event, const bj::value&) {
            // The counter sits behind the event check, so other messages do not advance it. Only
            // the first registration is refused and the one after the repair succeeds.
            if (event == "register-device" && ++registers == 1) return ack("business_error", reason, "refused");
            return ack("success");
        };

        run(&IdentityCoordinator::registerDevice);

        const auto sent = connection.sentAs("register-device");
        ASSERT_EQ(sent.size(), 2u);
        ASSERT_EQ(retrieveRequests().size(), 1u);
        const auto newId = defaults.string("deviceId");
        // From here on the whole chain is checked: the ID in the defaults is new, memory holds the
        // same one, the old Access Code went with the old ID, and the second registration carried
        // the new pair.
        ASSERT_TRUE(newId && *newId != "111111");
        EXPECT_EQ(identity.deviceId(), newId);
        EXPECT_NE(identity.accessCode(), "OLD123");
        EXPECT_EQ(storedCode(), identity.accessCode());
        EXPECT_EQ(sent[1].at("deviceId"), newId->c_str());
        EXPECT_EQ(sent[1].at("accessCode"), identity.accessCode()->c_str());
        EXPECT_EQ(count("register-device failed: refused reason=" + reason), 1);
        EXPECT_EQ(count("Re-applying deviceId due to " + reason), 1);
        EXPECT_EQ(count("register-device success"), 1);
    }
}

// A server that refuses every registration gets one new Device ID request and one
// more registration per connection, whether or not a new Device ID comes.
TEST_F(IdentityCoordinatorTest, RegistrationRepairIsTriedOncePerConnection) {
    struct Case {
        const char* label;
        bool freshStart;  // the start has just asked for a Device ID, so the repair's request is throttled
    };
    for (const auto& c : {Case{"a new Device ID comes", false}, Case{"the request is throttled", true}}) {
        SCOPED_TRACE(c.label);
        build({url(server.url())});
        now += 1min;
        nextCase();
        defaults.remove("deviceId");
        // With an identity stored the start asks for nothing, leaving the repair free to ask.
        // Without a stored Device ID the start itself makes the request, and the repair then falls
        // within its ten seconds.
        if (!c.freshStart) storeIdentity("111111", "OLD123");
        connection.answer = [](const std::string& event, const bj::value&) {
            return event == "register-device" ? ack("business_error", "conflict", "taken") : ack("success");
        };
        run(&IdentityCoordinator::bootstrap);
        // Reading the requests also empties the server's record, so a request made by the start is
        // not counted as the repair's below.
        retrieveRequests();

        // The shorter limit makes an endless round of refusals fail quickly.
        run(&IdentityCoordinator::registerDevice, 5s);
        // The refused registration and one repeat. The repeat is sent even when the request was
        // throttled and the Device ID is still the old one.
        EXPECT_EQ(connection.sentAs("register-device").size(), 2u);
        EXPECT_EQ(retrieveRequests().size(), c.freshStart ? 0u : 1u);
        EXPECT_EQ(count("Re-applying deviceId due to conflict"), 1);
        EXPECT_EQ(count("register-device refused again with reason=conflict; "
                        "the Device ID is not replaced again on this connection"),
                  1);

        // The next connection's registration repairs once again.
        now += 1min;
        run(&IdentityCoordinator::registerDevice, 5s);
        // Messages were not cleared in between, so these are two from the first round and two from
        // this one. The minute added lets the repair ask in both cases.
        EXPECT_EQ(connection.sentAs("register-device").size(), 4u);
        EXPECT_EQ(retrieveRequests().size(), 1u);
    }
}

// Calling registerDevice anew allows a repair again, but a registration triggered by
// identifyDevice does not. The three messages are the refused one, its repeat after the repair and
// the one the identification triggers, with a single Device ID request among them.
TEST_F(IdentityCoordinatorTest, AnIdentificationAfterARepairOnTheSameConnectionDoesNotRepairAgain) {
    startWith("111111", "OLD123");
    connection.answer = [](const std::string& event, const bj::value&) {
        if (event == "register-device") return ack("business_error", "conflict", "taken");
        return ack("error", "invalid", "device not registered");
    };
    run(&IdentityCoordinator::registerDevice, 5s);
    run(&IdentityCoordinator::identifyDevice, 5s);
    EXPECT_EQ(connection.sentAs("register-device").size(), 3u);
    EXPECT_EQ(retrieveRequests().size(), 1u);
    EXPECT_EQ(count("Re-applying deviceId due to conflict"), 1);
}

TEST_F(IdentityCoordinatorTest, ARefusalForAnotherReasonOrAFailedRequestIsOnlyLogged) {
    struct Case {
        std::function<bj::array()> answer;
        const char* logged;
    };
    // The ways a registration can fail without a repair: another reason, missing reason and
    // message (shown as "?"), an error thrown by the connection, and an acknowledgement without
    // its object. None of them leaves registerDevice as an exception.
    const std::vector<Case> cases = {
        {[] { return ack("business_error", "rate_limited", "slow down"); },
         "register-device failed: slow down reason=rate_limited"},
        {[] { return ack("error"); }, "register-device failed: ? reason=?"},
        {[]() -> bj::array { throw SocketClient::Error(SocketClient::SocketError::ackTimeout); },
         "register-device error: ackTimeout"},
        {[]() -> bj::array { throw SocketClient::Error(SocketClient::SocketError::notConnected); },
         "register-device error: notConnected"},
        {[] { return bj::array{}; }, "register-device error: Malformed ack: []"},
    };
    startWith("123456", "K7M2QX");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        nextCase();
        connection.answer = [&](const std::string&, const bj::value&) { return c.answer(); };
        run(&IdentityCoordinator::registerDevice);
        // The flag is cleared: the next registration is sent too.
        run(&IdentityCoordinator::registerDevice);
        // Each case registers twice, so both the messages and the log line come in twos. A flag
        // left set by the first failure would leave one of each.
        EXPECT_EQ(connection.sentAs("register-device").size(), 2u);
        EXPECT_EQ(count(c.logged), 2);
        EXPECT_EQ(retrieveRequests().size(), 0u);
        EXPECT_EQ(defaults.string("deviceId"), "123456");
    }
}

TEST_F(IdentityCoordinatorTest, AnIdentificationRefusedAsNotRegisteredTriggersOneRegistration) {
    struct Case {
        std::optional<std::string> message;
        const char* logged;
        std::size_t registrations;
    };
    // The trigger is the text "not registered" anywhere in the message, with case respected: "xx
    // not registeredyy" registers, "Device Not Registered" does not. A missing message is logged
    // as empty here, not as "?".
    const std::vector<Case> cases = {
        {"device not registered", "device-identify failed: device not registered", 1},
        {"xx not registeredyy", "device-identify failed: xx not registeredyy", 1},
        {"Device Not Registered", "device-identify failed: Device Not Registered", 0},
        {std::nullopt, "device-identify failed: ", 0},
    };
    startWith("123456", "K7M2QX");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        nextCase();
        connection.answer = [&](const std::string& event, const bj::value&) {
            return event == "device-identify" ? ack("error", "invalid", c.message) : ack("success");
        };
        run(&IdentityCoordinator::identifyDevice);
        EXPECT_EQ(count(c.logged), 1);
        EXPECT_EQ(connection.sentAs("register-device").size(), c.registrations);
        EXPECT_EQ(count("device not registered, triggering register"), static_cast<int>(c.registrations));
        // The registration that follows does not lead to a second identification.
        EXPECT_EQ(connection.sentAs("device-identify").size(), 1u);
    }
    connection.answer = [](const std::string&, const bj::value&) -> bj::array {
        throw SocketClient::Error(SocketClient::SocketError::ackTimeout);
    };
    run(&IdentityCoordinator::identifyDevice);
    EXPECT_EQ(count("device-identify error: ackTimeout"), 1);
}

// A rotation needs a Device ID that is present but not a stored Access Code: the second call
// succeeds although no code was ever set.
TEST_F(IdentityCoordinatorTest, ARotationWithoutADeviceIdFailsAsNotReadyAndSendsNothing) {
    EXPECT_EQ(rotate(), "notReady");
    EXPECT_TRUE(connection.sentAs("update-access-code").empty());
    identity.setDeviceId("");  // an empty Device ID is left for the server to refuse
    EXPECT_EQ(rotate(), std::nullopt);
    EXPECT_EQ(connection.sentAs("update-access-code").size(), 1u);
}

TEST_F(IdentityCoordinatorTest, ARotationChangesTheCodeOnlyWhenTheServerAcceptsIt) {
    struct Case {
        const char* label;
        std::function<bj::array()> answer;
        std::optional<std::string> failure;
        std::size_t identifications;
    };
    // An unauthorized answer still fails the rotation; the identification it causes is for later
    // attempts, as the update is not sent again. A thrown connection error keeps its own text
    // instead of being wrapped in updateFailed.
    const std::vector<Case> cases = {
        {"accepted", [] { return ack("success"); }, std::nullopt, 0},
        {"refused", [] { return ack("business_error", "invalid", "bad code"); }, "updateFailed(\"bad code\")", 0},
        {"refused without a message", [] { return ack("business_error", "invalid"); }, "updateFailed(\"unknown\")", 0},
        {"unauthorized", [] { return ack("business_error", "unauthorized", "who are you"); },
         "updateFailed(\"who are you\")", 1},
        {"timed out", []() -> bj::array { throw SocketClient::Error(SocketClient::SocketError::ackTimeout); },
         "ackTimeout", 0},
    };
    startWith("123456", "K7M2QX");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        nextCase();
        // Taken anew for each case, because the accepted one has changed the code that the later
        // cases must find untouched.
        const auto before = identity.accessCode();
        connection.answer = [&](const std::string& event, const bj::value&) {
            return event == "update-access-code" ? c.answer() : ack("success");
        };

        EXPECT_EQ(rotate(), c.failure);

        const auto sent = connection.sentAs("update-access-code");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].at("deviceId"), "123456");
        // On failure the new code is not kept in the identity, so the message sent is where the
        // test can read it.
        const std::string drawn(sent[0].at("accessCode").as_string());
        EXPECT_EQ(drawn.size(), 6u);
        EXPECT_EQ(identity.accessCode(), c.failure ? before : drawn);
        EXPECT_EQ(storedCode(), identity.accessCode());
        EXPECT_EQ(connection.sentAs("device-identify").size(), c.identifications);
        EXPECT_EQ(count("update-access-code unauthorized, re-identify"), static_cast<int>(c.identifications));
    }
}

TEST_F(IdentityCoordinatorTest, ARotationAskedForWhileOneIsInFlightSharesItsOutcome) {
    struct Case {
        const char* label;
        bj::array answer;
        std::optional<std::string> failure;
    };
    startWith("123456", "K7M2QX");
    // Holds each acknowledgement back so that the second call arrives while the first still waits.
    connection.ackDelay = 300ms;
    for (const auto& c : {Case{"accepted", ack("success"), std::nullopt},
                          Case{"refused", ack("business_error", "invalid", "bad code"), "updateFailed(\"bad code\")"}}) {
        SCOPED_TRACE(c.label);
        connection.sent.clear();
        const auto before = identity.accessCode();
        connection.answer = [&](const std::string&, const bj::value&) { return c.answer; };

        auto first = begin(&IdentityCoordinator::rotateAccessCode);
        // Waiting for the message to be sent makes sure the first rotation is in flight; otherwise
        // the two calls could merely follow one another.
        ASSERT_TRUE(pumpUntil([&] { return !connection.sentAs("update-access-code").empty(); }));
        auto second = begin(&IdentityCoordinator::rotateAccessCode);
        ASSERT_TRUE(pumpUntil([&] { return first->done && second->done; }));

        const auto sent = connection.sentAs("update-access-code");
        ASSERT_EQ(sent.size(), 1u);
        // Both callers must see the same result, including the same failure text, though only one
        // message was sent. The stored exception is thrown again here just to read its text.
        for (const auto& outcome : {first, second}) {
            std::optional<std::string> failure;
            try {
                if (outcome->error) std::rethrow_exception(outcome->error);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            EXPECT_EQ(failure, c.failure);
        }
        const auto expected = c.failure ? *before : std::string(sent[0].at("accessCode").as_string());
        EXPECT_EQ(identity.accessCode(), expected);
        EXPECT_EQ(storedCode(), expected);
    }
    // Once it has ended, a rotation is sent anew.
    connection.answer = [](const std::string&, const bj::value&) { return ack("success"); };
    EXPECT_EQ(rotate(), std::nullopt);
    // One message is left from the refused case and one comes from this call, which shows that the
    // shared outcome is not reused once the rotation has ended.
    EXPECT_EQ(connection.sentAs("update-access-code").size(), 2u);
}

// Servers may echo what they were sent; the logs must still never show the code.
TEST_F(IdentityCoordinatorTest, NoLogLineCarriesTheAccessCode) {
    run(&IdentityCoordinator::bootstrap);
    ASSERT_TRUE(identity.accessCode());
    // Each of the three messages sent here carries an accessCode, which reading it as a string
    // requires.
    connection.answer = [](const std::string& event, const bj::value& payload) {
        const std::string code(payload.at("accessCode").as_string());
        if (event == "update-access-code") return ack("business_error", "invalid", "code " + code + " refused");
        // The code appears twice in the message and once in the reason, so masking just the first
        // occurrence or just one field would be noticed. The reason is neither "conflict" nor
        // "invalid", so no repair replaces the code midway.
        return ack("business_error", "rate_limited " + code, "wrong code " + code + " for " + code);
    };
    run(&IdentityCoordinator::registerDevice);
    run(&IdentityCoordinator::identifyDevice);
    const auto rotation = rotate();
    ASSERT_TRUE(rotation);
    const auto sent = connection.sentAs("update-access-code");
    ASSERT_EQ(sent.size(), 1u);
    const std::string drawn(sent[0].at("accessCode").as_string());
    // The exception text can reach a log through the caller, so it has to be masked as well.
    EXPECT_EQ(rotation->find(drawn), std::string::npos) << *rotation;

    // The rotation was refused, so this is still the code from the start. Both it and the drawn
    // one must be absent from the log.
    const std::string code = *identity.accessCode();
    EXPECT_EQ(count("register-device failed: wrong code ****** for ****** reason=rate_limited ******"), 1);
    EXPECT_EQ(count("device-identify failed: wrong code ****** for ******"), 1);
    // Goes through entries of every category, unlike logged, which keeps only the signal ones.
    for (const auto& entry : LogStore::shared().entries()) {
        EXPECT_EQ(entry.message.find(code), std::string::npos) << entry.message;
        EXPECT_EQ(entry.message.find(drawn), std::string::npos) << entry.message;
    }
}
