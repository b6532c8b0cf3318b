// Room messages of the linked controller, and the teardown they can ask for.

#include "RTCCoordinatorTest.h"

namespace korvalinth::session {
namespace {

using namespace coordinatortest;

TEST_F(RTCCoordinatorTest, RoomMessagesAreAnsweredAsTheirKindAsks) {
    struct Case {
        const char* name;
        RoomMessageKind kind;
        bool linked;
        std::vector<RoomMessageKind> replies;
    };
    // An empty state is a question and gets the device state back, while a state with a value is a
    // report and gets no reply. The 1 by 1 screen-info is answered with the host's own 1920 by
    // 1080, so the sent values do not matter.
    const Case cases[] = {
        {"state query when idle", {Kind::State{}}, false, {{Kind::State{signalling::DeviceState::ready}}}},
        {"state query when linked", {Kind::State{}}, true, {{Kind::State{signalling::DeviceState::busy}}}},
        {"state with a value", {Kind::State{signalling::DeviceState::ready}}, true, {}},
        {"ping", {Kind::Ping{}}, true, {{Kind::Pong{}}}},
        {"pong", {Kind::Pong{}}, true, {}},
        {"screen-info", {Kind::Screen{signalling::ScreenInfo{1, 1, 3.0}}}, true,
         {{Kind::Screen{signalling::ScreenInfo{1920, 1080, std::nullopt}}}}},
        {"ice-restart-answer", {Kind::IceRestartAnswer{"x"}}, true, {}},
        {"answer", {Kind::Answer{"x"}}, true, {}},
        {"error", {Kind::Error{"oops"}}, true, {}},
        {"unknown", {Kind::Unknown{"chat"}}, true, {}},
        {"candidate without a session", candidate("candidate:1 1 udp 1 10.77.0.2 9 typ host"), true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An id that was never linked: a state query is answered in the asking room even without a
        // link.
        std::string room = "lonely1";
        if (c.linked) room = linked();
        clearSent();
        events_.clear();
        message(c.kind, room);
        EXPECT_EQ(sentKinds(), c.replies);
        EXPECT_EQ(coordinator_->currentRoomId().has_value(), c.linked) << "the link stays";
        EXPECT_FALSE(backend_->connection(0)) << "no peer connection was made";
        // Each linked case makes its own link, so this one must be gone before the next round.
        if (c.linked) run([&]() -> awaitable<void> { co_await coordinator_->disconnect(room, false); });
    }
}

TEST_F(RTCCoordinatorTest, ScreenInfoIsNotAnsweredWithoutADisplay) {
    auto room = linked();
    // Removed after linking, because a link request without a display would be refused.
    displays_->set(capture::DisplayProblem::noDisplays);
    clearSent();
    message({Kind::Screen{}}, room);
    EXPECT_TRUE(sentKinds().empty());
    EXPECT_EQ(run([&]() { return coordinator_->primaryDisplaySize(); }), std::nullopt);
}

TEST_F(RTCCoordinatorTest, IceServersFeedTheNextSessionOfTheirControllerOnly) {
    signalling::IceServerConfig turn{{"turn:10.77.0.1:3478"}, "user", "secret"};
    const std::pair<const char*, std::function<void(const std::string&)>> ends[] = {
        {"bye", [this](const std::string& room) { message({Kind::Bye{}}, room); }},
        {"local disconnect",
         [this](const std::string& room) {
             run([&]() -> awaitable<void> { co_await coordinator_->disconnect(room, true); });
         }},
    };
    // Counts the connections made so far, two per round: the first round checks configurations 0
    // and 1, the second 2 and 3.
    std::size_t made = 0;
    for (const auto& [label, end] : ends) {
        auto room = linked();
        // Must come before the offer, as the servers are used when the offer creates the peer
        // connection.
        message({Kind::IceServers{{turn}}}, room);
        message({Kind::Sdp{"offer"}}, room);
        ASSERT_EQ(backend_->configurations.size(), made + 1) << label;
        ASSERT_EQ(backend_->configurations[made].iceServers.size(), 1u) << label;
        EXPECT_EQ(backend_->configurations[made].iceServers[0].urls, turn.urls) << label;
        EXPECT_EQ(backend_->configurations[made].iceServers[0].credential, "secret") << label;
        // Both ways of ending the link must forget the servers, or the credentials of one
        // controller would reach the session of the next.
        end(room);

        // The next controller's session never uses the first one's servers.
        auto next = linked();
        message({Kind::Sdp{"offer"}}, next);
        ASSERT_EQ(backend_->configurations.size(), made + 2) << label;
        // This controller sent no servers of its own, so an entry here would be left over from the
        // previous link.
        EXPECT_TRUE(backend_->configurations[made + 1].iceServers.empty()) << label;
        message({Kind::Bye{}}, next);
        made += 2;
    }
}

TEST_F(RTCCoordinatorTest, ByeTearsDownWithoutByeBack) {
    auto room = linked();
    message({Kind::Sdp{"offer"}}, room);
    clearSent();
    events_.clear();
    message({Kind::Bye{}}, room);
    EXPECT_TRUE(sentKinds().empty());
    EXPECT_TRUE(idle());
    auto events = events_.all();
    // Held input is released again once the session is closed: input may come in while it closes.
    EXPECT_EQ(std::count(events.begin() + events_.index("pc1:close"), events.end(), "control:releaseAll"), 1);
    events.resize(4);
    EXPECT_EQ(events, (std::vector<std::string>{"control:releaseAll", "file:reset", "capture:stop", "pc1:close"}));
}

TEST_F(RTCCoordinatorTest, TeardownRunsWhollyWhenIdleAndSaysByeWhenAsked) {
    room_.setConnectionPermissions({false, false});
    run([&]() -> awaitable<void> { co_await coordinator_->disconnect("gone123", true); });
    EXPECT_EQ(sentTypes("gone123"), std::vector<std::string>{"bye"});
    EXPECT_EQ(events_.all(), (std::vector<std::string>{"control:releaseAll", "file:reset", "send gone123 bye",
                                                       "control:releaseAll"}));
    EXPECT_EQ(room_.connectionPermissions(), ConnectionPermissions{}) << "both permissions are true again";
}

}  // namespace
}  // namespace korvalinth::session
