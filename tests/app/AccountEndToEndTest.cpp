// The account's road through the composition root, against the local console
// and signalling servers inside the test's network namespace: the Console URL
// saved in the settings while KORVALINTH_CONSOLE_URL is set, and a sign-out
// while a browser controller (headless Chromium on the controller page) is in
// a remote session.

#include "app/SignallingEndToEndFixture.h"
#include "support/WholeRoadController.h"

#include <QJSValue>

namespace korvalinth {
namespace {

std::size_t exchangesAt(const NodeServer& console) {
    return testing::postJson(console.port(), "/test/received", bj::object{}).body.at("exchanges").as_array().size();
}

TEST_F(SignallingEndToEndTest, AConsoleUrlSavedWhileTheVariableIsSetIsTheOneTheNextSignInUses) {
    NodeServer typed{"console-server.js", {"--test-control"}};
    startHost();
    ASSERT_TRUE(pumpUntil([&] { return env->authState.phase() == AuthState::Phase::loggedOut; }, 30s));
    ASSERT_TRUE(pumpUntil([&] { return env->identity.deviceId() && env->identity.accessCode(); }, 30s));

    actions->applyConsoleServer(env.get(), QString::fromStdString("  " + typed.url() + "/  "), QJSValue());
    EXPECT_TRUE(pumpUntil([&] { return loggedTimes("console base updated to " + typed.url()) == 1; }));
    EXPECT_EQ(run([this] { return env->authService.consoleBase(); }), typed.url());

    expectReconnect("signed in, upgrade to host token", [this] { actions->signIn(); });
    EXPECT_EQ(env->authState.phase(), AuthState::Phase::loggedIn);
    EXPECT_EQ(exchangesAt(typed), 1u);
    EXPECT_EQ(exchangesAt(console), 0u);
    rememberStoredTokens();
    checkAndClearLog();
}

// The controller is told ("bye") and its session ends before the host signs
// out; signalling then reconnects for the sign-out and stays away.
TEST_F(SignallingEndToEndTest, SigningOutDuringARemoteSessionEndsItForTheControllerFirst) {
    storeSignIn();
    startHost();
    ASSERT_TRUE(waitUntilRegistered(60s));
    ASSERT_TRUE(env->identity.deviceId() && env->identity.accessCode());
    secrets.insert(*env->identity.accessCode());
    testing::WholeRoadController controller(rt, {{"url", signalling.url() + "/controller"},
                                                 {"deviceId", *env->identity.deviceId()},
                                                 {"accessCode", *env->identity.accessCode()}});
    auto linked = controller.waitFor("done", 60s);
    ASSERT_TRUE(linked && linked->at("ok") == true) << (linked ? bj::serialize(*linked) : "no answer");
    const std::string room(linked->at("roomId").as_string());
    ASSERT_EQ(env->room.currentRoomId(), room);
    checkAndClearLog();

    const auto from = controller.events().size();
    actions->signOut();
    auto ended = controller.waitFor("bye", 15s, from);
    ASSERT_TRUE(ended) << "the controller's session went on after the sign-out";
    EXPECT_EQ(ended->at("by"), "host");
    EXPECT_TRUE(pumpUntil([&] { return env->authState.phase() == AuthState::Phase::loggedOut; }));
    EXPECT_TRUE(pumpUntil([&] { return loggedTimes("SignalSession.reconnect: signed out") == 1; }));
    EXPECT_FALSE(env->room.currentRoomId());
    EXPECT_FALSE(env->room.sessionStartTime());
    EXPECT_TRUE(loggedInOrder("rtc teardown room=" + room, "SignalSession.reconnect: signed out"));
    EXPECT_TRUE(pumpUntil([&] { return !env->socket.isConnected(); }));
    checkAndClearLog();
}

}  // namespace
}  // namespace korvalinth
