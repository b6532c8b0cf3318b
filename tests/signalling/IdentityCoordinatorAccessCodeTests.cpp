// Rotating the access code, and keeping it out of the logs.

#include "IdentityCoordinatorTest.h"

using namespace korvalinth::identitytest;

TEST_F(IdentityCoordinatorTest, ARotationWithoutADeviceIdFailsAsNotReadyAndSendsNothing) {
    EXPECT_EQ(rotate(), "notReady");
    EXPECT_TRUE(connection.sentAs("update-access-code").empty());
    identity.setDeviceId("");  // an empty Device ID is left for the server to refuse
    EXPECT_EQ(rotate(), std::nullopt);
    // The count is still one in total, because the first call, with no Device ID at all, sent
    // nothing.
    EXPECT_EQ(connection.sentAs("update-access-code").size(), 1u);
}

TEST_F(IdentityCoordinatorTest, ARotationChangesTheCodeOnlyWhenTheServerAcceptsIt) {
    struct Case {
        const char* label;
        // A function rather than a ready array, so that a case can throw in place of answering, as
        // the timeout does.
        std::function<bj::array()> answer;
        std::optional<std::string> failure;
        // How many device-identify messages the rotation itself causes; of these cases only the
        // unauthorized one causes any.
        std::size_t identifications;
    };
    // The failure text quotes the server's message and not its reason: "invalid" with "bad code"
    // gives updateFailed("bad code"), and without a message the word "unknown" takes its place.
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
        // Read anew for each case, since the accepted case comes first and replaces K7M2QX; the
        // later cases must keep the code it drew.
        const auto before = identity.accessCode();
        // Only the rotation gets the case's answer. The identification that follows an
        // unauthorized refusal is accepted, so it adds no failure of its own.
        connection.answer = [&](const std::string& event, const bj::value&) {
            return event == "update-access-code" ? c.answer() : ack("success");
        };

        EXPECT_EQ(rotate(), c.failure);

        const auto sent = connection.sentAs("update-access-code");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].at("deviceId"), "123456");
        // The coordinator draws the new code itself, so the test can learn it only from the
        // message that was sent.
        const std::string drawn(sent[0].at("accessCode").as_string());
        EXPECT_EQ(drawn.size(), 6u);
        // A refused or unanswered rotation must leave the old code in use, and the next line
        // checks that the keychain agrees with memory either way.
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
    // Holds back the ack so that the second rotation can be asked for while the first still waits
    // for it.
    connection.ackDelay = 300ms;
    for (const auto& c : {Case{"accepted", ack("success"), std::nullopt},
                          Case{"refused", ack("business_error", "invalid", "bad code"), "updateFailed(\"bad code\")"}}) {
        SCOPED_TRACE(c.label);
        connection.sent.clear();
        const auto before = identity.accessCode();
        connection.answer = [&](const std::string&, const bj::value&) { return c.answer; };

        auto first = begin(&IdentityCoordinator::rotateAccessCode);
        // Once the message is out, the first rotation is waiting for its ack, so the second is
        // certain to overlap it.
        ASSERT_TRUE(pumpUntil([&] { return !connection.sentAs("update-access-code").empty(); }));
        auto second = begin(&IdentityCoordinator::rotateAccessCode);
        ASSERT_TRUE(pumpUntil([&] { return first->done && second->done; }));

        const auto sent = connection.sentAs("update-access-code");
        // There is one message for two callers: the second rotation joins the first and draws no
        // code of its own.
        ASSERT_EQ(sent.size(), 1u);
        for (const auto& outcome : {first, second}) {
            std::optional<std::string> failure;
            try {
                // Both callers must see the same result, so each stored exception is rethrown to
                // read its text; a success leaves failure empty.
                if (outcome->error) std::rethrow_exception(outcome->error);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            EXPECT_EQ(failure, c.failure);
        }
        // In the refused case the code to keep is the one the accepted case drew, not K7M2QX.
        const auto expected = c.failure ? *before : std::string(sent[0].at("accessCode").as_string());
        EXPECT_EQ(identity.accessCode(), expected);
        EXPECT_EQ(storedCode(), expected);
    }
    // Once it has ended, a rotation is sent anew.
    connection.answer = [](const std::string&, const bj::value&) { return ack("success"); };
    EXPECT_EQ(rotate(), std::nullopt);
    // The messages were last cleared at the start of the refused case, so its one message and this
    // new one make two.
    EXPECT_EQ(connection.sentAs("update-access-code").size(), 2u);
}

// Servers may echo what they were sent; the logs must still never show the code.
TEST_F(IdentityCoordinatorTest, NoLogLineCarriesTheAccessCode) {
    // Nothing is stored, so this start has to obtain a Device ID and an access code; without both,
    // the registration below would be skipped and log no refusal.
    run(&IdentityCoordinator::bootstrap);
    ASSERT_TRUE(identity.accessCode());
    connection.answer = [](const std::string& event, const bj::value& payload) {
        const std::string code(payload.at("accessCode").as_string());
        if (event == "update-access-code") return ack("business_error", "invalid", "code " + code + " refused");
        // The code stands in the reason and twice in the message, so masking just one field or the
        // first match would be noticed.
        return ack("business_error", "rate_limited " + code, "wrong code " + code + " for " + code);
    };
    run(&IdentityCoordinator::registerDevice);
    run(&IdentityCoordinator::identifyDevice);
    // The refusal leaves the old code in use, so there are now two codes to look for: the one held
    // and the one drawn but never adopted.
    const auto rotation = rotate();
    ASSERT_TRUE(rotation);
    const auto sent = connection.sentAs("update-access-code");
    ASSERT_EQ(sent.size(), 1u);
    const std::string drawn(sent[0].at("accessCode").as_string());
    EXPECT_EQ(rotation->find(drawn), std::string::npos) << *rotation;

    const std::string code = *identity.accessCode();
    EXPECT_EQ(count("register-device failed: wrong code ****** for ****** reason=rate_limited ******"), 1);
    // The identification line shows the message without the reason, so it has two masked codes
    // where the registration line has three.
    EXPECT_EQ(count("device-identify failed: wrong code ****** for ******"), 1);
    // This goes through the entries of every category, while count() sees only the signal ones.
    for (const auto& entry : LogStore::shared().entries()) {
        EXPECT_EQ(entry.message.find(code), std::string::npos) << entry.message;
        EXPECT_EQ(entry.message.find(drawn), std::string::npos) << entry.message;
    }
}

// A stored Access Code the keychain does not give at start: the host goes on
// with a code of this run only, never stored over the stored one, reads the
// stored one again over a minute and puts it back in force once it can (at the
// next registration when there is no connection), unless the user renewed the
// code meanwhile.
TEST_F(IdentityCoordinatorTest, AStoredAccessCodeUnreadableAtStartIsNeverReplacedAndIsPutBackOnceRead) {
    enum class Shown { stored, runOnly, renewed };
    struct Case {
        const char* label;
        int failedRereads;  // before the keychain gives the code again; 6 is the whole minute
        bool connected;
        bool renew;
        Shown shown;
        std::size_t putBacks;  // "update-access-code" requests with the stored code
    };
    const std::vector<Case> cases = {
        {"read again at once", 0, true, false, Shown::stored, 1},
        {"read again at the third try", 2, true, false, Shown::stored, 1},
        {"no connection", 0, false, false, Shown::stored, 1},
        {"renewed meanwhile", 0, true, true, Shown::renewed, 0},
        {"unreadable for the whole minute", 6, true, false, Shown::runOnly, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        build({url(server.url())});
        requestWaits.restart();
        nextCase();
        forgetIdentity();
        storeIdentity("123456", "K7M2QX");
        connection.answer = [&](const std::string& event, const bj::value&) {
            if (!c.connected) throw SocketClient::Error(SocketClient::SocketError::notConnected);
            return ack("success");
        };
        keychain.failReadsWith(keychain::KeychainStatus::failed);
        const int writesBefore = keychain.writes();

        run(&IdentityCoordinator::bootstrap);
        const auto runOnly = identity.accessCode();
        ASSERT_TRUE(runOnly);
        EXPECT_NE(*runOnly, "K7M2QX");
        EXPECT_EQ(runOnly->size(), 6u);
        EXPECT_EQ(identity.deviceId(), "123456");
        EXPECT_EQ(count("Access Code unreadable in the keychain: a code for this run only is in force until it can "
                        "be read"),
                  1);
        run(&IdentityCoordinator::registerDevice);
        if (c.connected) {
            ASSERT_EQ(connection.sentAs("register-device").size(), 1u);
            EXPECT_EQ(connection.sentAs("register-device")[0].at("accessCode"), runOnly->c_str());
        }
        std::optional<std::string> renewed;
        if (c.renew) {
            EXPECT_EQ(rotate(), std::nullopt);
            renewed = identity.accessCode();
        }

        for (int reread = 0; reread < 6; ++reread) {
            // Each wait comes once the read before it has ended.
            ASSERT_TRUE(pumpUntil([&] { return requestWaits.waits().size() == std::size_t(reread) + 1; })) << reread;
            if (reread == c.failedRereads) keychain.failReadsWith(keychain::KeychainStatus::success);
            requestWaits.releaseAll();
            if (reread >= c.failedRereads) break;
        }
        pumpUntil([] { return false; }, 100ms);

        std::size_t putBacks = 0;
        for (const auto& sent : connection.sentAs("update-access-code")) putBacks += sent.at("accessCode") == "K7M2QX";
        EXPECT_EQ(putBacks, c.putBacks);
        const std::optional<std::string> expected = c.shown == Shown::stored    ? std::optional<std::string>("K7M2QX")
                                                    : c.shown == Shown::runOnly ? runOnly
                                                                                : renewed;
        EXPECT_EQ(identity.accessCode(), expected);
        EXPECT_EQ(count("stored Access Code back in force"), c.shown == Shown::stored ? 1 : 0);
        EXPECT_EQ(count("Access Code still unreadable in the keychain: this run keeps its own code, which is not "
                        "stored"),
                  c.failedRereads == 6 ? 1 : 0);
        // Only the user's renewal is ever written.
        EXPECT_EQ(storedCode(), c.renew ? renewed : std::optional<std::string>("K7M2QX"));
        EXPECT_EQ(keychain.writes() - writesBefore, c.renew ? 1 : 0);
        keychain.failReadsWith(keychain::KeychainStatus::success);
    }
}
