// Registering and identifying on a connection, and repairing a refused registration.

#include "IdentityCoordinatorTest.h"

using namespace korvalinth::identitytest;

TEST_F(IdentityCoordinatorTest, RegisterAndIdentifySendTheCurrentIdentity) {
    startWith("123456", "K7M2QX");
    run(&IdentityCoordinator::registerDevice);
    run(&IdentityCoordinator::identifyDevice);

    // The start fills in the uuid, and the host name depends on the machine that runs the test, so
    // both are read here rather than written out.
    const auto uuid = identity.uuid();
    const auto host = QSysInfo::machineHostName().toStdString();
    // Comparing the whole list also proves that exactly one message was sent and that it has no
    // further keys.
    EXPECT_EQ(connection.sentAs("register-device"),
              (std::vector<bj::value>{bj::object{{"deviceId", "123456"},
                                                 {"accessCode", "K7M2QX"},
                                                 {"uuid", uuid},
                                                 {"macAddress", "0a:b0:0c:01:02:ff"},
                                                 {"platform", "Linux"},
                                                 {"hostname", host}}}));
    // Platform and hostname belong to the registration only; an extra key here would fail the
    // comparison.
    EXPECT_EQ(connection.sentAs("device-identify"),
              (std::vector<bj::value>{bj::object{
                  {"deviceId", "123456"}, {"accessCode", "K7M2QX"}, {"uuid", uuid}, {"macAddress", "0a:b0:0c:01:02:ff"}}}));
    EXPECT_EQ(count("register-device success"), 1);
    EXPECT_EQ(count("device-identify success"), 1);
}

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
        // Both values are set straight on the identity, with no start, so nothing can fill in the
        // missing half before the calls below.
        identity.setDeviceId(c.deviceId);
        identity.setAccessCode(c.accessCode);
        run(&IdentityCoordinator::registerDevice);
        run(&IdentityCoordinator::identifyDevice);
        EXPECT_EQ(connection.sentAs("register-device").size(), 0u);
        EXPECT_EQ(count("registerDevice skipped: identity not ready"), 1);
        // Of the four cases only "123456" with an empty code is identified; an absent or empty
        // Device ID or an absent code prevents it.
        EXPECT_EQ(connection.sentAs("device-identify").size(), c.identifies ? 1u : 0u);
    }
}

TEST_F(IdentityCoordinatorTest, ARegistrationRefusedAsConflictOrInvalidGetsANewDeviceIdAndRegistersAgain) {
    for (const std::string reason : {"conflict", "invalid"}) {
        SCOPED_TRACE(reason);
        // Moves the test clock past the ten-second limit on Device ID requests. Otherwise the
        // first case's repair would throttle the repair in the second case.
        now += 1min;
        nextCase();
        // The stored Device ID has six characters, so the start uses it and makes no request; the
        // one request counted below belongs to the repair.
        startWith("111111", "OLD123");
        int registers = 0;
        connection.answer = [&](const std::string& event, const bj::value&) {
            // The counter rises only for register-device, so the first registration is refused and
            // the one after the repair is accepted.
            if (event == "register-device" && ++registers == 1) return ack("business_error", reason, "refused");
            return ack("success");
        };

        run(&IdentityCoordinator::registerDevice);

        const auto sent = connection.sentAs("register-device");
        ASSERT_EQ(sent.size(), 2u);
        ASSERT_EQ(retrieveRequests().size(), 1u);
        const auto newId = defaults.string("deviceId");
        ASSERT_TRUE(newId && *newId != "111111");
        EXPECT_EQ(identity.deviceId(), newId);
        // The repair replaces the access code together with the Device ID, and the keychain must
        // follow.
        EXPECT_NE(identity.accessCode(), "OLD123");
        EXPECT_EQ(storedCode(), identity.accessCode());
        // The second registration has to carry the new pair; sending the refused one again would
        // only be refused again.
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
        // A new coordinator has no earlier Device ID request on record, so what this case's start
        // does alone decides whether the repair is throttled.
        build({url(server.url())});
        now += 1min;
        nextCase();
        // With no Device ID stored, a fresh start must ask the server for one; the other case puts
        // 111111 back on the next line and its start asks for nothing.
        defaults.remove("deviceId");
        if (!c.freshStart) storeIdentity("111111", "OLD123");
        connection.answer = [](const std::string& event, const bj::value&) {
            return event == "register-device" ? ack("business_error", "conflict", "taken") : ack("success");
        };
        run(&IdentityCoordinator::bootstrap);
        // Drops the request a fresh start has made, so that the count further down covers the
        // repair alone.
        retrieveRequests();

        // Each registration is refused, so a repair that repeated without end would run into this
        // limit, well before the default of 20 seconds.
        run(&IdentityCoordinator::registerDevice, 5s);
        // These are the refused registration and one more after the repair, which is sent even
        // when the throttle kept a new Device ID from coming.
        EXPECT_EQ(connection.sentAs("register-device").size(), 2u);
        EXPECT_EQ(retrieveRequests().size(), c.freshStart ? 0u : 1u);
        EXPECT_EQ(count("Re-applying deviceId due to conflict"), 1);
        EXPECT_EQ(count("register-device refused again with reason=conflict; "
                        "the Device ID is not replaced again on this connection"),
                  1);

        // The next connection's registration repairs once again.
        now += 1min;
        // No reconnection is staged here: a second direct call of registerDevice stands for the
        // next connection and may repair again.
        run(&IdentityCoordinator::registerDevice, 5s);
        // The messages were not cleared in between, so two new ones on top of the earlier two make
        // four.
        EXPECT_EQ(connection.sentAs("register-device").size(), 4u);
        // The minute that has passed lifts the throttle, so this time the fresh start's case gets
        // its request as well.
        EXPECT_EQ(retrieveRequests().size(), 1u);
    }
}

// A repair that gets no valid new Device ID leaves the stored identity as it
// was: the next start uses it without asking the server.
TEST_F(IdentityCoordinatorTest, ARepairThatGetsNoNewDeviceIdKeepsTheStoredOne) {
    struct Case {
        const char* label;
        std::function<void()> prepare;  // after a start that found "111111" stored, a minute ago
    };
    const std::vector<Case> cases = {
        // The start has just obtained its Device ID, so the repair's request is throttled.
        {"throttled", [this] { forgetIdentity(); run(&IdentityCoordinator::bootstrap); }},
        {"HTTP 500", [this] { queueRetrieveAnswer(500, bj::object{{"error", "boom"}}); }},
        {"refused", [this] { queueRetrieveAnswer(200, bj::object{{"success", false}, {"error", "quota"}}); }},
        {"empty id", [this] { queueRetrieveAnswer(200, bj::object{{"success", true}, {"deviceId", ""}}); }},
        {"malformed id", [this] { queueRetrieveAnswer(200, bj::object{{"success", true}, {"deviceId", "12 456"}}); }},
        {"no server", [this] { build({kDownServer}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        build({url(server.url())});
        now += 10min;
        startWith("111111", "OLD123");
        now += 1min;
        c.prepare();
        nextCase();
        connection.answer = [](const std::string& event, const bj::value&) {
            return event == "register-device" ? ack("business_error", "conflict", "taken") : ack("success");
        };
        const auto stored = defaults.string("deviceId");
        const auto code = storedCode();
        run(&IdentityCoordinator::registerDevice, 5s);
        EXPECT_EQ(count("Re-applying deviceId due to conflict"), 1);
        EXPECT_EQ(defaults.string("deviceId"), stored);
        EXPECT_EQ(storedCode(), code);
        EXPECT_EQ(identity.deviceId(), stored);
        EXPECT_EQ(identity.accessCode(), code);

        build({url(server.url())});
        retrieveRequests();
        run(&IdentityCoordinator::bootstrap);
        EXPECT_EQ(retrieveRequests().size(), 0u);
        EXPECT_EQ(identity.deviceId(), stored);
        EXPECT_EQ(count("Using cached identity id=" + stored.value_or("?")), 1);
    }
}

TEST_F(IdentityCoordinatorTest, AnIdentificationAfterARepairOnTheSameConnectionDoesNotRepairAgain) {
    startWith("111111", "OLD123");
    connection.answer = [](const std::string& event, const bj::value&) {
        if (event == "register-device") return ack("business_error", "conflict", "taken");
        return ack("error", "invalid", "device not registered");
    };
    run(&IdentityCoordinator::registerDevice, 5s);
    run(&IdentityCoordinator::identifyDevice, 5s);
    // registerDevice sends two, one before and one after its repair. The refused identification
    // triggers the third, and its conflict starts no further repair because this connection has
    // already had one.
    EXPECT_EQ(connection.sentAs("register-device").size(), 3u);
    EXPECT_EQ(retrieveRequests().size(), 1u);
    EXPECT_EQ(count("Re-applying deviceId due to conflict"), 1);
}

TEST_F(IdentityCoordinatorTest, ARefusalForAnotherReasonOrAFailedRequestIsOnlyLogged) {
    struct Case {
        std::function<bj::array()> answer;
        const char* logged;
    };
    // An absent message or reason is logged as a question mark. A refusal is logged as "failed",
    // while a request that ends without a usable ack, such as an empty array, is logged as
    // "error".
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
    // The identity must be complete, or the registrations would be skipped before any of these
    // answers could be given.
    startWith("123456", "K7M2QX");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        nextCase();
        connection.answer = [&](const std::string&, const bj::value&) { return c.answer(); };
        run(&IdentityCoordinator::registerDevice);
        // The flag is cleared: the next registration is sent too.
        run(&IdentityCoordinator::registerDevice);
        EXPECT_EQ(connection.sentAs("register-device").size(), 2u);
        // Two calls give two lines, so a failure of the first call must not silence the second.
        EXPECT_EQ(count(c.logged), 2);
        // None of these outcomes says that the Device ID itself is at fault, so no new one is
        // requested and the stored one stays.
        EXPECT_EQ(retrieveRequests().size(), 0u);
        EXPECT_EQ(defaults.string("deviceId"), "123456");
    }
}

TEST_F(IdentityCoordinatorTest, AnIdentificationRefusedAsNotRegisteredTriggersOneRegistration) {
    struct Case {
        // When absent, the ack has no message key at all, and the log line then ends after the
        // colon.
        std::optional<std::string> message;
        const char* logged;
        std::size_t registrations;
    };
    // The phrase is looked for anywhere in the message, with upper and lower case told apart: "xx
    // not registeredyy" triggers a registration, "Device Not Registered" does not.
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
        // The triggered registration is accepted, so no repair adds messages to the counts below.
        connection.answer = [&](const std::string& event, const bj::value&) {
            return event == "device-identify" ? ack("error", "invalid", c.message) : ack("success");
        };
        run(&IdentityCoordinator::identifyDevice);
        EXPECT_EQ(count(c.logged), 1);
        EXPECT_EQ(connection.sentAs("register-device").size(), c.registrations);
        EXPECT_EQ(count("device not registered, triggering register"), static_cast<int>(c.registrations));
        // The identification is not sent again after the registration it triggered, even though
        // that succeeded.
        EXPECT_EQ(connection.sentAs("device-identify").size(), 1u);
    }
    // Here the request fails without an ack. The new handler also replaces the one that refers to
    // the loop's c, which is gone by now.
    connection.answer = [](const std::string&, const bj::value&) -> bj::array {
        throw SocketClient::Error(SocketClient::SocketError::ackTimeout);
    };
    run(&IdentityCoordinator::identifyDevice);
    EXPECT_EQ(count("device-identify error: ackTimeout"), 1);
}
