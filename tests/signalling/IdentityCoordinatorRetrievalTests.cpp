// Obtaining the Device ID and the access code, and when the host is ready.

#include "IdentityCoordinatorTest.h"

using namespace korvalinth::identitytest;

TEST_F(IdentityCoordinatorTest, AFirstStartPublishesTheFactsAndObtainsAnIdentityFromTheChosenServer) {
    // Nothing is stored yet, so this start has to draw an access code, ask a server for a Device
    // ID and store both.
    run(&IdentityCoordinator::bootstrap);

    const auto requests = retrieveRequests();  // at the healthy second candidate
    ASSERT_EQ(requests.size(), 1u);
    const auto& headers = requests[0].at("headers").as_object();
    EXPECT_FALSE(headers.contains("authorization"));
    EXPECT_EQ(headers.at("content-type"), "application/json;charset=utf-8");
    EXPECT_EQ(headers.at("accept"), "application/json");
    const auto installId = defaults.string("installId");
    ASSERT_TRUE(installId);
    const auto host = QSysInfo::machineHostName().toStdString();
    // Derived values are checked here in full: the interface bytes 0x0a, 0xb0, 0x0c and so on
    // become lower-case pairs with leading zeros, and version "12" is filled up to "12.0.0". The
    // access code sent must be the one held afterwards.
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
    EXPECT_EQ(defaults.string("deviceId"), identity.deviceId());
    EXPECT_EQ(storedCode(), identity.accessCode());
    EXPECT_EQ(identity.accessCode()->size(), 6u);
    // The uuid is the install ID kept in the defaults, the same value the request carried.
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

TEST_F(IdentityCoordinatorTest, OnlyAStoredDeviceIdOfSixCharactersIsUsed) {
    struct Case {
        std::string stored;
        bool used;
    };
    for (const auto& c : {Case{"", false}, Case{"12345", false}, Case{"1234567", false}, Case{"123 56", false},
                          Case{"123456", true}, Case{"12345\xc3\xa9", true}}) {
        SCOPED_TRACE("stored \"" + c.stored + "\"");
        now += 1h;
        forgetIdentity();
        defaults.set("deviceId", {c.stored});

        run(&IdentityCoordinator::bootstrap);

        EXPECT_EQ(retrieveRequests().size(), c.used ? 0u : 1u);
        ASSERT_TRUE(identity.deviceId() && identity.accessCode());
        EXPECT_EQ(identity.deviceId() == c.stored, c.used);
        // A missing Access Code beside a used Device ID is drawn and stored at once.
        EXPECT_EQ(storedCode(), identity.accessCode());
        EXPECT_EQ(identity.accessCode()->size(), 6u);
        EXPECT_EQ(count("Using cached identity id=" + c.stored), c.used ? 1 : 0);
    }
}

TEST_F(IdentityCoordinatorTest, AnAccessCodeLeftInTheOldDefaultIsUsedUnchangedAndMovedToTheKeychain) {
    defaults.set("deviceId", {std::string("654321")});
    // Four characters are enough here: the length check for a stored Device ID does not apply to a
    // stored access code.
    defaults.set("accessCode", {std::string("OLD1")});
    run(&IdentityCoordinator::bootstrap);
    EXPECT_EQ(identity.accessCode(), "OLD1");
    EXPECT_EQ(storedCode(), "OLD1");
    EXPECT_EQ(defaults.string("accessCode"), std::nullopt);

    build({url(server.url())});
    // The identity outlives build(), so without this line OLD1 could simply be left over in memory
    // and would not prove that the keychain was read.
    identity.setAccessCode(std::nullopt);
    run(&IdentityCoordinator::bootstrap);
    EXPECT_EQ(identity.accessCode(), "OLD1");
    EXPECT_EQ(retrieveRequests().size(), 0u);
}

// Every case's retrieval fails, so the next start asks again; the clock decides whether it may.
TEST_F(IdentityCoordinatorTest, ASecondRetrievalWithinTenSecondsOfTheLastIsThrottled) {
    struct Case {
        const char* label;
        Date::duration after;
        bool throttled;
    };
    // The limit itself is allowed: 10 s passes where 9.999 s does not. A clock set back gives -1
    // s, which is below the limit and counts as too soon.
    for (const auto& c : {Case{"9.999 s later", 9999ms, true}, Case{"10 s later", 10s, false},
                          Case{"the clock went back", -1s, true}}) {
        SCOPED_TRACE(c.label);
        // A new coordinator forgets the time of the last request. If it were kept, it would
        // throttle this case's first start, since the clock does not move between cases.
        build({url(server.url())});
        forgetIdentity();
        LogStore::shared().clear();
        // Just one answer is queued, so a second request that gets through meets the server's
        // normal answer.
        queueRetrieveAnswer(200, bj::object{{"success", false}, {"error", "busy"}});
        run(&IdentityCoordinator::bootstrap);
        now += c.after;
        run(&IdentityCoordinator::bootstrap);

        EXPECT_EQ(retrieveRequests().size(), c.throttled ? 1u : 2u);
        EXPECT_EQ(count("applyDeviceId throttled"), c.throttled ? 1 : 0);
        // The first start failed in each case, so a Device ID can only have come from a second
        // request that was let through.
        EXPECT_EQ(identity.deviceId().has_value(), !c.throttled);
    }
}

TEST_F(IdentityCoordinatorTest, AStartWhileARetrievalRunsReturnsSilently) {
    // The delay of half a second keeps the retrieval running while the second start comes in.
    queueRetrieveAnswer(200, bj::object{{"success", true}, {"deviceId", "246810"}}, 500);
    auto first = begin(&IdentityCoordinator::bootstrap);
    ASSERT_TRUE(pumpUntil([&] { return !identity.uuid().empty(); }));  // its retrieval is about to start
    auto second = begin(&IdentityCoordinator::bootstrap);
    ASSERT_TRUE(pumpUntil([&] { return first->done && second->done; }));
    EXPECT_FALSE(first->error);
    EXPECT_FALSE(second->error);
    EXPECT_EQ(retrieveRequests().size(), 1u);
    // The second start gives way to the running retrieval and does not report itself as throttled,
    // although it comes well within ten seconds.
    EXPECT_EQ(count("applyDeviceId throttled"), 0);
    EXPECT_EQ(identity.deviceId(), "246810");
}

TEST_F(IdentityCoordinatorTest, AFailedRetrievalIsLoggedAndStoresNothing) {
    struct Case {
        int status;
        bj::value body;
        std::string logged;  // the whole line, or its start for "applyDeviceId error: Decode error: "
    };
    const std::vector<Case> cases = {
        {200, bj::object{{"success", true}}, "retrieveDeviceId failed: no deviceId"},
        {200, bj::object{{"success", false}, {"error", "quota exceeded"}}, "retrieveDeviceId failed: quota exceeded"},
        {200, bj::object{{"success", false}, {"deviceId", "135790"}}, "retrieveDeviceId failed: no deviceId"},
        {200, bj::object{{"success", true}, {"deviceId", "12345"}},
         "retrieveDeviceId failed: the deviceId given is not six printable characters"},
        {200, bj::object{{"success", true}, {"deviceId", "1234567"}},
         "retrieveDeviceId failed: the deviceId given is not six printable characters"},
        {200, bj::object{{"success", true}, {"deviceId", ""}},
         "retrieveDeviceId failed: the deviceId given is not six printable characters"},
        {200, bj::object{{"success", true}, {"deviceId", "12 456"}},
         "retrieveDeviceId failed: the deviceId given is not six printable characters"},
        {200, bj::object{{"success", true}, {"deviceId", "12345\n"}},
         "retrieveDeviceId failed: the deviceId given is not six printable characters"},
        {500, bj::object{{"error", "boom"}}, "applyDeviceId error: HTTP 500: {\"error\":\"boom\"}"},
        {200, bj::object{{"success", "yes"}}, "applyDeviceId error: Decode error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(bj::serialize(c.body));
        now += 1min;
        LogStore::shared().clear();
        queueRetrieveAnswer(c.status, c.body);
        run(&IdentityCoordinator::bootstrap);
        EXPECT_TRUE(loggedStartingWith(c.logged)) << (logged().empty() ? "" : logged().back());
        EXPECT_EQ(defaults.string("deviceId"), std::nullopt);
        EXPECT_EQ(storedCode(), std::nullopt);
        EXPECT_EQ(identity.deviceId(), std::nullopt);
        EXPECT_EQ(identity.accessCode(), std::nullopt);
        EXPECT_FALSE(ready());
    }
}

TEST_F(IdentityCoordinatorTest, NoServerToAskIsLoggedAndChangesNothing) {
    // The dead address is the only candidate, so no server can be chosen and the request is never
    // made.
    build({kDownServer});
    // Set in memory only: the start finds no stored Device ID and tries to obtain one, and the
    // failure must leave this value alone.
    identity.setDeviceId("111111");
    run(&IdentityCoordinator::bootstrap);
    EXPECT_EQ(count("applyDeviceId error: noCandidates"), 1);
    EXPECT_EQ(identity.deviceId(), "111111");
    EXPECT_EQ(defaults.string("deviceId"), std::nullopt);
}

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
        // Readiness is stricter than identification: "123456" with an empty access code may still
        // be identified, but the host is not ready.
        EXPECT_EQ(ready(), c.ready);
    }
}

// A start without a Device ID while the request fails: it is made again after
// each wait of the back-off, never within ten seconds of the last, until one
// succeeds; that one's Device ID is published and the callback runs once.
TEST_F(IdentityCoordinatorTest, AFailedDeviceIdRequestIsMadeAgainOnTheBackOffUntilOneSucceeds) {
    std::atomic<int> obtained{0};
    runOnMain(rt, [&]() -> awaitable<void> {
        co_await coordinator->setOnDeviceIdObtained([&]() -> awaitable<void> {
            ++obtained;
            co_return;
        });
    });
    for (int i = 0; i < 6; ++i) queueRetrieveAnswer(503, bj::object{{"error", "busy"}});
    run(&IdentityCoordinator::bootstrap);
    for (std::size_t failed = 1; failed < 7; ++failed) {
        ASSERT_TRUE(pumpUntil([&] { return requestWaits.waits().size() == failed; })) << failed;
        EXPECT_EQ(retrieveRequests().size(), 1u);
        EXPECT_EQ(identity.deviceId(), std::nullopt);
        now += 1min;
        requestWaits.releaseAll();
    }
    ASSERT_TRUE(pumpUntil([&] { return identity.deviceId().has_value(); }));
    EXPECT_EQ(defaults.string("deviceId"), identity.deviceId());
    EXPECT_EQ(storedCode(), identity.accessCode());
    ASSERT_TRUE(pumpUntil([&] { return obtained == 1; }));
    EXPECT_EQ(requestWaits.waits(), (std::vector<std::chrono::milliseconds>{10000ms, 10000ms, 10000ms, 10000ms,
                                                                           16000ms, 32000ms}));
    EXPECT_EQ(count("Device ID request again in 16000 ms"), 1);
    EXPECT_EQ(retrieveRequests().size(), 1u);
    pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(requestWaits.waits().size(), 6u);  // nothing more is scheduled

    // With a Device ID in force a connect asks for none.
    run(&IdentityCoordinator::obtainMissingDeviceId);
    EXPECT_EQ(retrieveRequests().size(), 0u);
}

// A connect while a request waits for its turn makes it at once, unless the last
// was less than ten seconds ago; the waiting one then never comes.
TEST_F(IdentityCoordinatorTest, AConnectWithoutADeviceIdAsksForOneAtOnce) {
    queueRetrieveAnswer(500, bj::object{{"error", "boom"}});
    run(&IdentityCoordinator::bootstrap);
    ASSERT_TRUE(pumpUntil([&] { return requestWaits.waits().size() == 1; }));
    retrieveRequests();

    now += 5s;
    run(&IdentityCoordinator::obtainMissingDeviceId);
    EXPECT_EQ(count("applyDeviceId throttled"), 1);
    EXPECT_EQ(retrieveRequests().size(), 0u);
    ASSERT_TRUE(pumpUntil([&] { return requestWaits.waits().size() == 2; }));
    EXPECT_EQ(requestWaits.waits().back(), 5000ms);

    now += 10s;
    run(&IdentityCoordinator::obtainMissingDeviceId);
    EXPECT_EQ(retrieveRequests().size(), 1u);
    ASSERT_TRUE(identity.deviceId());
    requestWaits.releaseAll();
    pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(retrieveRequests().size(), 0u);
    EXPECT_EQ(requestWaits.waits().size(), 2u);
}
