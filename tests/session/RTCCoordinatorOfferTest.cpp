// Offers: the answer, ICE and the data channels of a session.

#include "RTCCoordinatorTest.h"

namespace korvalinth::session {
namespace {

using namespace coordinatortest;

TEST_F(RTCCoordinatorTest, OfferIsAnsweredInOrderWithTheAnswerBeforeTheLocalDescription) {
    auto room = linked();
    // Drops the events of linking, so the exact list below holds what the offer alone caused.
    events_.clear();
    message({Kind::Sdp{"offer-sdp"}}, room);
    // The endpoints are reset before the connection is touched, and capture runs before the answer
    // is created. The answer goes out before the local description is set because setting it
    // starts candidate gathering, and a candidate could otherwise overtake the answer.
    EXPECT_EQ(events_.all(), (std::vector<std::string>{
                                 "control:releaseAll", "control:reset input=on", "file:reset", "file:transfer on",
                                 "pc1:setRemote offer-sdp", "capture:start 1920x1080@30", "pc1:createAnswer",
                                 "send " + room + " answer", "pc1:setLocal answer1", "send " + room + " screen-info"}));
    auto constraints = backend_->connection(0)->lastConstraints;
    // The host sends its screen and receives no media, so both directions of receiving are
    // refused. The values are strings, not booleans.
    EXPECT_EQ(constraints.mandatory, (std::map<std::string, std::string>{{"OfferToReceiveAudio", "false"},
                                                                          {"OfferToReceiveVideo", "false"}}));
    EXPECT_TRUE(constraints.optional.empty());
    auto kinds = sentKinds();
    EXPECT_EQ(kinds[0], (Kind{Kind::Answer{"answer1"}}));
    EXPECT_TRUE(room_.sessionStartTime().has_value());
    EXPECT_EQ(coordinator_->currentRoomId(), room);
}

TEST_F(RTCCoordinatorTest, FailedOffersTearDownWithBye) {
    struct Case {
        const char* name;
        std::variant<capture::DisplayArea, capture::DisplayProblem> display;
        bool refuseConnection, answerable;
        std::vector<std::string> sent;
    };
    // A missing display is the one failure the peer is told about by name, before the bye. The
    // other cases send a bye alone.
    const Case cases[] = {
        {"no display", capture::DisplayProblem::noDisplays, false, true, {"error", "bye"}},
        {"no capture permission", capture::DisplayProblem::unreadable, false, true, {"bye"}},
        {"no answer", capture::DisplayArea{0, 0, 800, 600}, false, false, {"bye"}},
        {"no peer connection", capture::DisplayArea{0, 0, 800, 600}, true, true, {"bye"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each failed offer has ended its link, so every case needs a new one.
        auto room = linked();
        // Set after linking, because a link request checks the display too and would be refused
        // before any offer could be made.
        displays_->set(c.display);
        backend_->refuse = c.refuseConnection;
        backend_->answerable = c.answerable;
        clearSent();
        events_.clear();
        message({Kind::Sdp{"offer"}}, room);
        EXPECT_EQ(sentTypes(room), c.sent);
        if (c.sent.size() == 2) {
            EXPECT_EQ(sentKinds()[0], (Kind{Kind::Error{"screen-unavailable"}}));
        }
        EXPECT_TRUE(idle());
        EXPECT_FALSE(events_.has("send " + room + " answer"));
        EXPECT_TRUE(events_.has("control:releaseAll") && events_.has("file:reset"))
            << "building the session reset the endpoints first";
        // Holds for both kinds of failure. Where the answer fails, capture had already started and
        // must be stopped once; in the other cases neither event occurs.
        EXPECT_EQ(events_.count("capture:start 800x600@30"), events_.count("capture:stop"));
        // Restores a working setup, without which the next case could not link.
        displays_->set(capture::DisplayArea{0, 0, 1920, 1080});
        backend_->refuse = false;
        backend_->answerable = true;
    }
}

TEST_F(RTCCoordinatorTest, IceRestartRenegotiatesTheCurrentSessionOnly) {
    auto room = linked();
    // There is a link but no session yet, so there is nothing to renegotiate and the offer is
    // dropped without a reply.
    message({Kind::IceRestartOffer{"restart-before-session"}}, room);
    EXPECT_FALSE(events_.has("pc1:setRemote restart-before-session"));
    EXPECT_TRUE(sentTypes(room).empty());

    message({Kind::Sdp{"offer"}}, room);
    clearSent();
    events_.clear();
    message({Kind::IceRestartOffer{"restart"}}, room);
    // A restart reuses the first connection and touches neither capture nor endpoints. Here the
    // local description is set before the answer is sent, the other way round from a first offer.
    EXPECT_EQ(events_.all(), (std::vector<std::string>{"pc1:setRemote restart", "pc1:createAnswer",
                                                       "pc1:setLocal answer1", "send " + room + " ice-restart-answer"}));

    clearSent();
    // This restart fails, yet the link and the connection stay as they were and no message goes to
    // the peer.
    message({Kind::IceRestartOffer{"bad-restart"}}, room);
    EXPECT_TRUE(sentKinds().empty()) << "a failed restart is only logged";
    EXPECT_EQ(coordinator_->currentRoomId(), room);
    EXPECT_FALSE(events_.has("pc1:close"));
}

TEST_F(RTCCoordinatorTest, CandidatesGoBothWaysForTheCurrentSession) {
    auto room = linked();
    message({Kind::Sdp{"offer"}}, room);
    message({Kind::Candidate{{"candidate:1 1 udp 1 10.77.0.2 9 typ host", "0", 0, "frag"}}}, room);
    message(candidate(""), room);  // refused by the connection: logged, the session goes on
    EXPECT_TRUE(events_.has("pc1:candidate candidate:1 1 udp 1 10.77.0.2 9 typ host"));
    EXPECT_EQ(coordinator_->currentRoomId(), room);

    clearSent();
    observer(0)->localCandidate({"candidate:2 1 udp 1 10.77.0.1 7 typ host", "0", 0});
    // A local candidate is sent from a task and not inside the observer call, so the test has to
    // wait for it.
    ASSERT_TRUE(pumpUntil([&] { return !sentKinds().empty(); }));
    EXPECT_EQ(sentKinds()[0], candidate("candidate:2 1 udp 1 10.77.0.1 7 typ host", "0", 0));
}

TEST_F(RTCCoordinatorTest, IceStatesReleaseInputAndEndTheSessionWhenTerminal) {
    struct Case {
        IceConnectionState state;
        bool ends;
    };
    // The order matters. A disconnected session survives and is reused for the failed state, which
    // ends it; the closed and connected cases then each need a new link and offer.
    const Case cases[] = {{IceConnectionState::disconnected, false},
                          {IceConnectionState::failed, true},
                          {IceConnectionState::closed, true},
                          {IceConnectionState::connected, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(webrtc::number(c.state));
        auto room = coordinator_->currentRoomId().value_or("");
        if (room.empty()) {
            room = linked();
            message({Kind::Sdp{"offer"}}, room);
        }
        clearSent();
        events_.clear();
        // Called directly and not through the observer, so the handling is complete when run
        // returns.
        run([&]() -> awaitable<void> { co_await coordinator_->handleIceState(c.state, room); });
        // Input is released even for a disconnect that does not end the session, since the peer
        // may be unable to release what it holds down.
        EXPECT_EQ(events_.has("control:releaseAll"), c.state != IceConnectionState::connected);
        EXPECT_EQ(idle(), c.ends);
        EXPECT_TRUE(sentKinds().empty()) << "the peer is not told";
    }
}

TEST_F(RTCCoordinatorTest, ChannelsAreWiredToTheirEndpoints) {
    auto room = linked();
    message({Kind::Sdp{"offer"}}, room);
    // Keeps the observer alive while the channels are handed over one by one.
    auto observed = observer(0);
    std::vector<std::shared_ptr<webrtc::FakeDataChannel>> channels;
    for (const char* label : {"control", "cursor", "file"}) {
        channels.push_back(std::make_shared<webrtc::FakeDataChannel>(label, webrtc::DataChannelState::open));
        // Cleared per channel, so the events compared below belong to this label.
        events_.clear();
        observed->dataChannelOpened(channels.back());
        auto opened = events_.all();
        const std::map<std::string, std::vector<std::string>> expected{
            {"control", {"control:attachSender", "control:hello"}}, {"file", {"file:attachSink"}}, {"cursor", {}}};
        EXPECT_EQ(opened, expected.at(label)) << label << ": cursor gets no sender and no hello";
    }
    EXPECT_EQ(channels[0]->sent, (std::vector<std::pair<std::string, bool>>{{"via-control", false}}))
        << "the control sender sends text on the control channel";
    events_.clear();
    channels[0]->receive("c", false);
    channels[1]->receive("m", false);
    channels[2]->receive("f", true);
    channels[2]->receive("t", false);
    // Cursor messages go to the control endpoint with a mark telling them apart, and file messages
    // keep their binary flag. The order follows the four receive calls above.
    EXPECT_EQ(events_.all(), (std::vector<std::string>{"control:message c", "control:message m cursor",
                                                       "file:message f binary", "file:message t"}));
}

}  // namespace
}  // namespace korvalinth::session
