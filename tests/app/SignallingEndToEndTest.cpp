// The host's signalling road as it runs, against the local console and
// signalling servers inside the test's network namespace: the composition root
// with its real services, the test environment's gnome-keyring, the scripted
// browser and the "korvalinth:" scheme handler for sign-in, the veth link kvt0
// for the network monitor and python3-dbusmock's logind on a system bus of the
// test's own for the power monitor.

#include "app/SignallingEndToEndFixture.h"
#include "support/CutPath.h"

namespace korvalinth {
namespace {

using testing::CutPath;

TEST_F(SignallingEndToEndTest, ASignedInHostConnectsRegistersRepairsRotatesAndReconnectsOnEachTrigger) {
    storeSignIn();
    startHost();

    // Start: the healthy candidate, a Device ID and an Access Code, registered and identified.
    ASSERT_TRUE(waitUntilRegistered(60s));
    const auto firstRetrieval = std::chrono::steady_clock::now();
    EXPECT_EQ(env->socket.serverURL(), signalling.url());
    ASSERT_TRUE(env->identity.deviceId() && env->identity.accessCode());
    const std::string firstId = *env->identity.deviceId();
    auto device = deviceOnServer(firstId);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->at("accessCode"), env->identity.accessCode()->c_str());
    EXPECT_EQ(device->at("online"), true);
    EXPECT_EQ(storedAccessCode(), env->identity.accessCode());

    // Rotation: the server, the keychain and the screen hold the same new code.
    const std::string oldCode = *env->identity.accessCode();
    run([this] { return env->identityCoordinator.rotateAccessCode(); });
    ASSERT_TRUE(env->identity.accessCode());
    EXPECT_NE(*env->identity.accessCode(), oldCode);
    device = deviceOnServer(firstId);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->at("accessCode"), env->identity.accessCode()->c_str());
    EXPECT_EQ(storedAccessCode(), env->identity.accessCode());

    // A controller's link request reaches the host, whose acknowledgement comes back through the server.
    const auto link =
        controlWhileHostRuns(signalling, "/test/ready-to-link", {{"deviceId", firstId}, {"from", "controller-1"}});
    ASSERT_TRUE(link.contains("answer")) << bj::serialize(link);
    const auto& linked = link.at("answer").at(0).as_object();
    EXPECT_EQ(linked.at("status"), "success");
    const std::string roomId(linked.at("roomId").as_string());
    EXPECT_TRUE(pumpUntil([&] { return env->room.currentRoomId() == roomId; }));
    EXPECT_EQ(control(signalling, "/test/state").at("rooms").at(roomId), 1);

    // Room messages both ways: a ping to the room comes back as the host's pong; a bye ends the session.
    control(signalling, "/test/room-message", {{"room", roomId}, {"message", bj::object{{"type", "ping"}}}});
    bj::array fromHost;
    EXPECT_TRUE(pumpUntil([&] {
        const auto sent = control(signalling, "/test/room-messages");
        for (const auto& message : sent.at("messages").as_array()) fromHost.push_back(message);
        return !fromHost.empty();
    }));
    ASSERT_EQ(fromHost.size(), 1u) << bj::serialize(fromHost);
    EXPECT_EQ(fromHost[0].at("room"), roomId.c_str());
    EXPECT_EQ(fromHost[0].at("deviceId"), firstId.c_str());
    EXPECT_EQ(fromHost[0].at("message").at("type"), "pong");
    control(signalling, "/test/room-message", {{"room", roomId}, {"message", bj::object{{"type", "bye"}}}});
    EXPECT_TRUE(pumpUntil([&] { return !env->room.currentRoomId(); }));

    expectReconnect("network restored", [this] { dropAndRestoreNetwork(); });

    expectReconnect("system woke up", [this] {
        systemBus.prepareForSleep(true);
        systemBus.prepareForSleep(false);
    });

    // The server refuses the next registration as a conflict: one new Device ID,
    // asked for once the last request is ten seconds old.
    ASSERT_TRUE(pumpUntil([&] { return std::chrono::steady_clock::now() > firstRetrieval + 10500ms; }, 15s));
    control(signalling, "/test/refuse-next-register", {{"reason", "conflict"}});
    expectReconnect("user requested", [this] { actions->reconnect(QStringLiteral("user requested")); });
    EXPECT_EQ(loggedTimes("Re-applying deviceId due to conflict"), 1);
    EXPECT_EQ(loggedTimesStartingWith("Applied new deviceId="), 1);
    ASSERT_TRUE(env->identity.deviceId());
    const std::string secondId = *env->identity.deviceId();
    EXPECT_NE(secondId, firstId);
    EXPECT_EQ(loggedTimes("Applied new deviceId=" + secondId), 1);
    auto repaired = deviceOnServer(secondId);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->at("accessCode"), env->identity.accessCode()->c_str());
    EXPECT_EQ(storedAccessCode(), env->identity.accessCode());

    // A disconnect by the server: the host comes back by itself after the first wait.
    checkAndClearLog();
    control(signalling, "/test/drop");
    EXPECT_TRUE(pumpUntil([] { return loggedTimesStartingWith("socket disconnected reason=") > 0; }));
    EXPECT_TRUE(pumpUntil([] { return loggedTimesStartingWith("reconnect attempt 1 in ") == 1; }));
    EXPECT_TRUE(waitUntilRegistered(5s));
    EXPECT_EQ(loggedTimesStartingWith("SignalSession.reconnect: "), 0);
    EXPECT_EQ(env->socket.retryCount(), 0);
    EXPECT_EQ(socketsOnServer(), 1);

    // Signed out: the connection goes and nothing is attempted afterwards.
    expectReconnect("signed out", [this] { actions->signOut(); }, false);
    EXPECT_TRUE(pumpUntil([&] { return env->authState.phase() == AuthState::Phase::loggedOut; }));
    EXPECT_TRUE(pumpUntil([&] { return !env->socket.isConnected(); }));
    pumpUntil([] { return false; }, 3s);
    EXPECT_EQ(loggedTimesStartingWith("reconnect attempt "), 0);
    EXPECT_EQ(env->socket.retryCount(), 0);
    EXPECT_EQ(socketsOnServer(), 0);

    // Tokens that expire within the refresh margin: each connect refreshes first.
    control(console, "/test/tokens", {{"access_ttl", 30}});
    expectReconnect("signed in, upgrade to host token", [this] { actions->signIn(); });
    EXPECT_EQ(env->authState.phase(), AuthState::Phase::loggedIn);
    rememberStoredTokens();

    // The console refuses the next refresh (401): the host is signed out and reconnects for it.
    control(console, "/test/fail-next-refresh");
    expectReconnect("signed out", [this] { actions->reconnect(QStringLiteral("user requested")); }, false);
    EXPECT_TRUE(pumpUntil([&] { return env->authState.phase() == AuthState::Phase::loggedOut; }));
    EXPECT_TRUE(pumpUntil([&] { return socketsOnServer() == 0; }));
    EXPECT_FALSE(env->socket.isConnected());
    checkAndClearLog();

    // A second run of start (a second window) adds two more watchers. The
    // first network watcher keeps running, so a restore now reconnects twice;
    // the power monitor's restart ended the first wake watcher, so a wake
    // still reconnects once.
    env->start();
    // Its sequence ends with the signalling start, after the identity bootstrap.
    ASSERT_TRUE(pumpUntil([] {
        return loggedInOrder("IdentityCoordinator.bootstrap", "not signed in; host session requires login, skip connect");
    }));
    pumpUntil([] { return false; }, 500ms);  // the new watchers subscribe
    EXPECT_EQ(loggedTimes("AppEnvironment.start"), 1);
    dropAndRestoreNetwork();
    EXPECT_TRUE(pumpUntil([] { return loggedTimes("SignalSession.reconnect: network restored") == 2; }, 30s));
    systemBus.prepareForSleep(true);
    systemBus.prepareForSleep(false);
    EXPECT_TRUE(pumpUntil([] { return loggedTimes("SignalSession.reconnect: system woke up") == 1; }, 30s));
    pumpUntil([] { return false; }, 3s);
    EXPECT_EQ(loggedTimes("SignalSession.reconnect: network restored"), 2);
    EXPECT_EQ(loggedTimes("SignalSession.reconnect: system woke up"), 1);
    checkAndClearLog();
}

// The server killed (as a crash would) and started again with no memory of the
// host: the host comes back by itself within the back-off as the same device,
// whether it was idle or linked to a controller whose offer had not come yet
// (that link then ends; a running session goes on, as the session test shows).
TEST_F(SignallingEndToEndTest, AHostComesBackByItselfWhenTheSignallingServerRestarts) {
    storeSignIn();
    startHost();
    ASSERT_TRUE(waitUntilRegistered(60s));
    ASSERT_TRUE(env->identity.deviceId() && env->identity.accessCode());
    const std::string deviceId = *env->identity.deviceId();
    const std::string accessCode = *env->identity.accessCode();

    // Idle: two attempts fail against the dead server; the restart comes during the third wait.
    checkAndClearLog();
    signalling.kill();
    EXPECT_TRUE(pumpUntil([&] { return !env->socket.isConnected(); }));
    ASSERT_TRUE(pumpUntil([] { return loggedTimesStartingWith("reconnect attempt 3 in ") == 1; }, 15s));
    EXPECT_TRUE(pumpUntil([&] { return env->socket.retryCount() == 3; }));
    EXPECT_TRUE(env->socket.connectionError().has_value());
    EXPECT_EQ(loggedTimesStartingWith("socket connect error: "), 2);
    const auto waits = loggedRetryWaits();
    ASSERT_EQ(waits.size(), 3u);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        const auto shortest = std::chrono::milliseconds(1000 << i);
        EXPECT_GE(waits[i], shortest) << "wait " << i + 1;
        EXPECT_LE(waits[i], shortest * 6 / 5) << "wait " << i + 1;
    }
    signalling.restart();
    EXPECT_TRUE(waitUntilRegistered(waits[2] + 5s));
    EXPECT_EQ(env->socket.retryCount(), 0);
    EXPECT_EQ(env->socket.connectionError(), std::nullopt);
    EXPECT_EQ(env->socket.serverURL(), signalling.url());
    EXPECT_EQ(env->identity.deviceId(), deviceId);
    EXPECT_EQ(env->identity.accessCode(), accessCode);
    auto device = deviceOnServer(deviceId);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->at("accessCode"), accessCode.c_str());
    EXPECT_EQ(device->at("online"), true);
    EXPECT_EQ(loggedTimesStartingWith("SignalSession.reconnect: "), 0);

    // Linked, no offer yet: the link ends when the connection goes, and the host is linkable after the restart.
    const auto room = linkController(deviceId, "controller-1");
    ASSERT_FALSE(room.empty());
    EXPECT_TRUE(pumpUntil([&] { return env->room.currentRoomId() == room; }));
    checkAndClearLog();
    signalling.kill();
    EXPECT_TRUE(pumpUntil([&] { return !env->room.currentRoomId() && !env->room.sessionStartTime(); }));
    EXPECT_TRUE(pumpUntil([&] { return loggedTimes("rtc teardown room=" + room) == 1; }));
    EXPECT_TRUE(pumpUntil([] { return loggedTimesStartingWith("reconnect attempt 1 in ") == 1; }));
    signalling.restart();
    EXPECT_TRUE(waitUntilRegistered(10s));
    EXPECT_EQ(env->identity.deviceId(), deviceId);
    EXPECT_EQ(env->identity.accessCode(), accessCode);
    const auto next = linkController(deviceId, "controller-2");
    EXPECT_FALSE(next.empty());
    EXPECT_TRUE(pumpUntil([&] { return env->room.currentRoomId() == next; }));
    checkAndClearLog();
}

// The path between host and server goes dark (segments dropped, no reset) and
// comes back: idle, the host notices within the heartbeat, retries while it is
// cut and registers again as the same device once it is back; linked to a
// controller that has sent no offer, the link ends cleanly with the connection
// and the host is linkable afterwards.
TEST_F(SignallingEndToEndTest, AHostComesBackByItselfWhenItsPathToTheServerIsCutAndRestored) {
    storeSignIn();
    startHost();
    ASSERT_TRUE(waitUntilRegistered(60s));
    const std::string deviceId = *env->identity.deviceId();
    const std::string accessCode = *env->identity.accessCode();

    for (const bool inSession : {false, true}) {
        SCOPED_TRACE(inSession ? "in a session" : "idle");
        std::string room;
        if (inSession) {
            room = linkController(deviceId, "controller-1");
            ASSERT_FALSE(room.empty());
            ASSERT_TRUE(pumpUntil([&] { return env->room.currentRoomId() == room; }));
        }
        checkAndClearLog();
        // Every TCP segment to and from the signalling server on this namespace's loopback.
        const auto port = std::to_string(signalling.port());
        CutPath cut({"oif lo tcp dport " + port + " drop", "oif lo tcp sport " + port + " drop"});
        ASSERT_TRUE(cut.isCut());
        const auto cutAt = std::chrono::steady_clock::now();
        EXPECT_TRUE(pumpUntil([&] { return !env->socket.isConnected(); }, 15s));
        std::cerr << (inSession ? "session" : "idle") << ": the host saw the cut after " << millisecondsSince(cutAt)
                  << " ms\n";
        if (inSession) {
            EXPECT_TRUE(pumpUntil([&] { return !env->room.currentRoomId() && !env->room.sessionStartTime(); }));
            EXPECT_TRUE(pumpUntil([&] { return loggedTimes("rtc teardown room=" + room) == 1; }));
        }
        ASSERT_TRUE(pumpUntil([] { return loggedTimesStartingWith("reconnect attempt 2 in ") == 1; }, 30s));
        EXPECT_TRUE(env->socket.connectionError().has_value());
        cut.restore();
        const auto restoredAt = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitUntilRegistered(30s));
        std::cerr << (inSession ? "session" : "idle") << ": registered again " << millisecondsSince(restoredAt)
                  << " ms after the restore\n";
        EXPECT_EQ(env->identity.deviceId(), deviceId);
        EXPECT_EQ(env->identity.accessCode(), accessCode);
        EXPECT_TRUE(pumpUntil([&] {
            auto device = deviceOnServer(deviceId);
            return device && device->at("online") == true;
        }));
    }
    const auto next = linkController(deviceId, "controller-2");
    EXPECT_FALSE(next.empty());
    EXPECT_TRUE(pumpUntil([&] { return env->room.currentRoomId() == next; }));
    checkAndClearLog();
}

// No path to the signalling server at start: the Device ID request fails with
// the connection. Once the path is back the host connects by itself, obtains a
// Device ID, shows it and registers with it.
TEST_F(SignallingEndToEndTest, AHostWithoutAPathAtStartObtainsItsDeviceIdOnceThePathIsBack) {
    storeSignIn();
    const auto port = std::to_string(signalling.port());
    CutPath cut({"oif lo tcp dport " + port + " drop", "oif lo tcp sport " + port + " drop"});
    ASSERT_TRUE(cut.isCut());
    startHost();
    ASSERT_TRUE(pumpUntil([] { return loggedTimes("applyDeviceId error: noCandidates") > 0; }, 30s));
    ASSERT_TRUE(pumpUntil([] { return loggedTimesStartingWith("reconnect attempt 2 in ") == 1; }, 30s));
    EXPECT_FALSE(env->identity.deviceId());
    EXPECT_FALSE(env->socket.isConnected());

    cut.restore();
    const auto restoredAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(pumpUntil([&] { return env->identity.deviceId().has_value(); }, 60s));
    EXPECT_TRUE(waitUntilRegistered(30s));
    std::cerr << "Device ID shown and registered " << millisecondsSince(restoredAt) << " ms after the restore\n";
    ASSERT_TRUE(env->identity.deviceId() && env->identity.accessCode());
    const auto device = deviceOnServer(*env->identity.deviceId());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->at("accessCode"), env->identity.accessCode()->c_str());
    EXPECT_EQ(device->at("online"), true);
    EXPECT_EQ(storedAccessCode(), env->identity.accessCode());
    checkAndClearLog();
}

}  // namespace
}  // namespace korvalinth
