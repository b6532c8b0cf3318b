// Link requests: who may link, and the room a link opens.

#include "RTCCoordinatorTest.h"

#include <set>

namespace korvalinth::session {
namespace {

using namespace coordinatortest;

// Every refusal must leave no current room, but what else stays behind depends on how far the
// request got. A failed join happens after the peer facts were written, and those are not rolled
// back.
TEST_F(RTCCoordinatorTest, LinkRequestRefusalsAnswerWithTheirCodeAndLeaveNoRoom) {
    struct Case {
        const char* name;
        std::variant<capture::DisplayArea, capture::DisplayProblem> display;
        bool joinFails;
        const char* code;
        const char* message;
        bool writesPeer;  // a refusal after the display check has written the peer facts
    };
    const Case cases[] = {
        {"unreadable display", capture::DisplayProblem::unreadable, false, "SCREEN_CHECK_FAILED",
         "Failed to check screen sources", false},
        {"no display", capture::DisplayProblem::noDisplays, false, "SCREEN_UNAVAILABLE",
         "Screen source is not available", false},
        {"join fails", capture::DisplayArea{0, 0, 1280, 720}, true, "JOIN_ROOM_FAILED", "Join room timed out", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        displays_->set(c.display);
        joinFails_ = c.joinFails;
        // Switched off so that written permissions differ from the default, which allows remote
        // control. Otherwise the permission check below could not tell a written value from an
        // untouched one.
        remoteControlSetting_ = false;
        link({"controller-1", signalling::PeerSessionInfo{"10.77.0.2", "Lab"}});
        ASSERT_EQ(acks_.size(), 1u);
        auto ack = acks_.last();
        EXPECT_EQ(ack.at("status"), "error");
        EXPECT_EQ(ack.at("code"), c.code);
        EXPECT_EQ(ack.at("message"), c.message);
        EXPECT_FALSE(coordinator_->currentRoomId());
        EXPECT_FALSE(room_.currentRoomId());
        EXPECT_EQ(room_.peerSessionIp().has_value(), c.writesPeer);
        EXPECT_EQ(room_.connectionPermissions().allowRemoteControl, !c.writesPeer);
        // The next case starts from clean state: one expected answer, no peer address and default
        // permissions. Without this, the facts left by a failed join would leak into it.
        acks_.answers.clear();
        room_.setPeerSessionIp(std::nullopt);
        room_.setConnectionPermissions({});
    }
}

TEST_F(RTCCoordinatorTest, AcceptedLinkJoinsAFreshRoomAndWritesTheRoomState) {
    struct Case {
        const char* name;
        std::optional<signalling::PeerSessionInfo> peer;
        bool fileTransfer, remoteControl, callbacks, inputTrusted;
    };
    // The second case shows that missing input trust does not refuse a link. In the third, both
    // settings are on but no callbacks exist to report them, so both permissions must come out off
    // while the link still succeeds.
    const Case cases[] = {
        {"with peer facts", signalling::PeerSessionInfo{"10.77.0.2", "Lab"}, true, true, true, true},
        {"settings off, no peer facts, no input trust", std::nullopt, false, false, true, false},
        {"no callbacks installed", signalling::PeerSessionInfo{std::nullopt, "Lab"}, true, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.callbacks);
        fileTransferSetting_ = c.fileTransfer;
        remoteControlSetting_ = c.remoteControl;
        inputTrusted_ = c.inputTrusted;
        joined_.clear();
        link({"controller-1", c.peer});

        ASSERT_EQ(acks_.size(), 1u);
        auto& answer = acks_.answers.back();
        // The answer is a list of arguments holding a single object.
        ASSERT_EQ(answer.size(), 1u);
        auto ack = answer.at(0).as_object();
        ASSERT_EQ(ack.size(), 2u) << "exactly roomId and status";
        EXPECT_EQ(ack.at("status"), "success");
        auto roomId = std::string(ack.at("roomId").as_string());
        EXPECT_EQ(coordinator_->currentRoomId(), roomId);
        EXPECT_EQ(room_.currentRoomId(), roomId);
        // Without callbacks no join is recorded, and the link succeeds all the same.
        EXPECT_EQ(joined_, c.callbacks ? roomId : "");
        // A request without peer facts is treated as one whose address and location are both
        // absent.
        auto peer = c.peer.value_or(signalling::PeerSessionInfo{});
        EXPECT_EQ(room_.peerSessionIp(), peer.ipAddress);
        EXPECT_EQ(room_.peerSessionLocation(), peer.location);
        // Absent callbacks read as "not allowed".
        ConnectionPermissions expected{c.callbacks && c.remoteControl, c.callbacks && c.fileTransfer};
        // Remote control is the first field of the permissions and file transfer the second, the
        // reverse of their order in the case table.
        EXPECT_EQ(room_.connectionPermissions(), expected);

        // The next peer session gets the permissions of this link.
        events_.clear();
        // The permissions stored by the link take effect when an offer builds the session, as the
        // reset of the two endpoints shows.
        run([&]() -> awaitable<void> { co_await coordinator_->handleOffer("offer", roomId); });
        EXPECT_TRUE(events_.has(std::string("control:reset input=") + (expected.allowRemoteControl ? "on" : "off")));
        EXPECT_TRUE(events_.has(std::string("file:transfer ") + (expected.allowFileTransfer ? "on" : "off")));

        // Ends the link so that the next case is not refused as busy.
        run([&]() -> awaitable<void> { co_await coordinator_->disconnect(roomId, false); });
        EXPECT_TRUE(idle());
        acks_.answers.clear();
    }
}

TEST_F(RTCCoordinatorTest, LinkWhileLinkedOrLinkingIsBusy) {
    // A second request while the first waits on its join.
    auto join = gates_.hold("join");
    // Started without waiting for its end, because the held gate stops it inside the join. It must
    // already count as linking at that point, though no room is reported as joined.
    auto first = spawnNow(runtime_.main(), [this] {
        return coordinator_->handleReadyToLink({"controller-1", std::nullopt}, acks_.handler());
    });
    // The second request must arrive while the first is inside its join; sent any earlier, it
    // would not test the overlap.
    ASSERT_TRUE(pumpUntil([&] { return join->reached(); }));
    link({"controller-2", std::nullopt});
    // This single answer belongs to the second request. The first one is answered after its join
    // completes, as the count of 2 below shows.
    ASSERT_EQ(acks_.size(), 1u);
    EXPECT_EQ(acks_.last().at("code"), "DEVICE_BUSY");
    EXPECT_EQ(acks_.last().at("message"), "Target device is busy");
    join->open();
    finish(first);
    ASSERT_EQ(acks_.size(), 2u);
    EXPECT_EQ(acks_.last().at("status"), "success");
    auto roomId = *coordinator_->currentRoomId();

    // And once linked.
    link({"controller-3", signalling::PeerSessionInfo{"10.77.0.9", "Elsewhere"}});
    ASSERT_EQ(acks_.size(), 3u);
    EXPECT_EQ(acks_.last().at("code"), "DEVICE_BUSY");
    EXPECT_EQ(coordinator_->currentRoomId(), roomId);
    // The accepted controller sent no peer facts, so an address here could have come from the
    // refused request alone.
    EXPECT_EQ(room_.peerSessionIp(), std::nullopt) << "a refused request changes nothing";
}

TEST_F(RTCCoordinatorTest, RoomIdsAreSevenUniformSymbols) {
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::map<char, int> seen;
    std::set<std::string> ids;
    for (int i = 0; i < 3600; ++i) {
        auto id = RTCCoordinator::makeRoomId();
        ASSERT_EQ(id.size(), 7u);
        for (char c : id) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << id;
            ++seen[c];
        }
        ids.insert(id);
    }
    // There are 36 to the power 7, about 78 billion, possible ids. A chance repeat among 3600 has
    // odds below one in ten thousand, so a duplicate points to a poor random source.
    EXPECT_EQ(ids.size(), 3600u);
    // 3600 ids of 7 symbols make 25200 draws over 36 symbols, which is 700 each. The bounds allow
    // 20 percent either way, more than five standard deviations, so a uniform draw practically
    // never fails.
    ASSERT_EQ(seen.size(), 36u);
    // 700 expected per symbol; a biased or truncated draw falls far outside.
    for (auto [symbol, count] : seen) EXPECT_TRUE(count > 560 && count < 840) << symbol << " " << count;
}

}  // namespace
}  // namespace korvalinth::session
