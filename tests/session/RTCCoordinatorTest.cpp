// The session coordinator against doubles of everything it talks to: the
// signalling callbacks, the peer connection, the display and both endpoints.
// Every double writes to one ordered event list, and the waits of the
// signalling callbacks and of the peer connection can be held at a gate and
// released in the order a test chooses.

#include "session/RTCCoordinator.h"

#include "platform/runtime/Timing.h"
#include "platform/webrtc/FakePeerConnection.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace korvalinth::session {
namespace {

using namespace std::chrono_literals;
using signalling::RoomMessageKind;
using Kind = RoomMessageKind;
using webrtc::IceConnectionState;
using testing::pumpUntil;
using testing::spawnNow;

// The one ordered record of what the doubles were asked to do.
class Events {
public:
    // The doubles append here from the coordinator's threads while the test body reads, so each
    // method that touches the vector takes the mutex.
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy taken under the lock. Tests can then compare it, or shorten it as the bye
    // test does, while the doubles go on appending.
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Leaves the locking to index(). The mutex is not recursive, so taking it here as well would
    // deadlock.
    bool has(const std::string& event) const { return index(event) >= 0; }
    // Position of the first event equal to `event`, or -1.
    long index(const std::string& event) const {
        std::lock_guard lock(mutex_);
        auto it = std::find(events_.begin(), events_.end(), event);
        return it == events_.end() ? -1 : long(it - events_.begin());
    }
    // Counts exact matches of the whole text, arguments included: "capture:start" alone finds
    // nothing, "capture:start 1920x1080@30" does.
    long count(const std::string& event) const {
        std::lock_guard lock(mutex_);
        return std::count(events_.begin(), events_.end(), event);
    }
    // Tests call this once their setup is done, so that a later comparison with all() sees just
    // the step under test. Messages kept in the fixture's sent_ are not affected; clearSent()
    // drops those.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// A wait that lasts until the test opens it.
class Gate {
public:
    // Suspends on a timer whose expiry is the largest time point, so it does not run out by itself
    // and the cancel posted by open() is what ends it. The arrival is counted before open_ is
    // looked at, so reached() also turns true for a caller that finds the gate already open.
    awaitable<void> wait() {
        // The executor is awaited before the lock is taken, so the coroutine does not suspend
        // while it holds the mutex.
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        {
            std::lock_guard lock(mutex_);
            ++arrived_;
            // Checked under the same lock that guards the push below. Either open() finds this
            // timer in waiting_, or this line sees open_ already true; a waiter cannot slip
            // between the two.
            if (open_) co_return;
            waiting_.push_back(timer);
        }
        // With as_tuple the cancellation comes back as an error code that is dropped. Without it
        // the cancel would throw into the held operation, and releasing a gate would look like a
        // failure of that operation.
        co_await timer->async_wait(asio::as_tuple(use_awaitable));
    }
    // Opening is final: present waiters are released and later ones pass straight through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        // The cancel is posted to the timer's own executor because a timer must not be used from
        // two threads at once. Where that executor runs one handler at a time, it also queues
        // behind a waiter that has registered but not yet begun its async_wait; a cancel that came
        // first would be lost. The lambda's copy of the pointer keeps the timer alive until then.
        for (auto& timer : waiting_) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        waiting_.clear();
    }
    bool reached() const {
        std::lock_guard lock(mutex_);
        return arrived_ > 0;
    }

private:
    mutable std::mutex mutex_;
    bool open_ = false;
    int arrived_ = 0;
    std::vector<std::shared_ptr<asio::steady_timer>> waiting_;
};

// Gates by name; an operation whose name has no gate goes straight through.
class Gates {
public:
    // Must be called before the operation starts, since pass() looks the name up once. Holding a
    // name again puts a new closed gate in its place, while coroutines already waiting stay with
    // the old one. Connection gates leave out the argument ("pc1:setRemote"), whereas a sent
    // message uses its full event text ("send <room> answer").
    std::shared_ptr<Gate> hold(const std::string& name) {
        std::lock_guard lock(mutex_);
        return gates_[name] = std::make_shared<Gate>();
    }
    awaitable<void> pass(const std::string& name) {
        // The gate is copied out under the lock and awaited after the lock is gone. Waiting with
        // the mutex held would block other operations, including those whose names have no gate.
        // The shared pointer keeps the gate alive even if hold() replaces it meanwhile.
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(mutex_);
            if (auto it = gates_.find(name); it != gates_.end()) gate = it->second;
        }
        if (gate) co_await gate->wait();
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Gate>> gates_;
};

// Builds both incoming candidates and the expected outgoing ones. The fourth field stays empty, so
// comparing with the result also checks that an outgoing message carries nothing there. An empty
// line is the input that TestConnection refuses.
Kind candidate(std::string line, std::optional<std::string> mid = std::nullopt, std::optional<int> index = std::nullopt) {
    return {Kind::Candidate{{std::move(line), std::move(mid), index, std::nullopt}}};
}

// Reads the name from the JSON form of the message, so the tests check the words that go over the
// wire, such as "ice-restart-answer", and not the C++ type.
std::string typeOf(const RoomMessageKind& kind) { return std::string(kind.jsonObject().at("type").as_string()); }

// A peer connection that negotiates nothing. Each negotiation step first records its event and
// then passes its gate, so a test can see that a step has begun while it is still held. The number
// in the event names tells a replaced connection from its successor.
class TestConnection final : public webrtc::PeerConnection {
public:
    TestConnection(int id, Events& events, Gates& gates) : id_(std::to_string(id)), events_(events), gates_(gates) {}

    // Kept weakly, so this double does not prolong the life of its observer, and observed() gives
    // null once the owner has let go.
    void setObserver(std::weak_ptr<webrtc::PeerConnectionObserver> o) override { observer = std::move(o); }
    awaitable<void> setRemoteDescription(webrtc::SessionDescription description) override {
        events_.add("pc" + id_ + ":setRemote " + description.sdp);
        co_await gates_.pass("pc" + id_ + ":setRemote");
        // One particular text makes the call fail. The throw comes after the event and the gate,
        // so a refused description is still found in the event list.
        if (description.sdp == "bad-restart") throw webrtc::WebRtcError("restart offer refused");
    }
    // The answer text carries the connection number: the second connection returns "answer2",
    // which shows whose answer was later sent or applied. With answerable false the result is
    // empty and nothing is thrown, which is the other way an answer can fail to appear.
    awaitable<std::optional<webrtc::SessionDescription>> createAnswer(webrtc::MediaConstraints constraints) override {
        events_.add("pc" + id_ + ":createAnswer");
        lastConstraints = constraints;
        co_await gates_.pass("pc" + id_ + ":createAnswer");
        if (!answerable) co_return std::nullopt;
        co_return webrtc::SessionDescription{webrtc::SessionDescription::Type::answer, "answer" + id_};
    }
    awaitable<void> setLocalDescription(webrtc::SessionDescription description) override {
        events_.add("pc" + id_ + ":setLocal " + description.sdp);
        co_await gates_.pass("pc" + id_ + ":setLocal");
    }
    awaitable<void> addIceCandidate(webrtc::IceCandidate candidate) override {
        events_.add("pc" + id_ + ":candidate " + candidate.candidate);
        // Thrown after the event was added, so the attempt is on record although the candidate was
        // refused.
        if (candidate.candidate.empty()) throw webrtc::WebRtcError("empty candidate");
        co_return;
    }
    std::shared_ptr<webrtc::VideoSource> videoSource() override { return source_; }
    void requestKeyFrame() override {}
    void close() override { events_.add("pc" + id_ + ":close"); }

    std::shared_ptr<webrtc::PeerConnectionObserver> observed() { return observer.lock(); }

    std::weak_ptr<webrtc::PeerConnectionObserver> observer;
    webrtc::MediaConstraints lastConstraints;
    bool answerable = true;

private:
    // Gives the session a source to hand frames to. It drops them, and TestDisplays produces none.
    struct NullSource final : webrtc::VideoSource {
        void pushFrame(const webrtc::VideoFrame&) override {}
    };
    std::string id_;
    Events& events_;
    Gates& gates_;
    std::shared_ptr<webrtc::VideoSource> source_ = std::make_shared<NullSource>();
};

class TestBackend final : public webrtc::PeerConnectionBackend {
public:
    TestBackend(Events& events, Gates& gates) : events_(events), gates_(gates) {}
    // Records the configuration before it decides whether to refuse, so refused attempts count in
    // configurations too. Numbering starts at 1 while connection() counts from 0: the connection
    // that logs as "pc1" is connection(0).
    std::shared_ptr<webrtc::PeerConnection> create(const webrtc::RtcConfiguration& configuration) override {
        std::lock_guard lock(mutex_);
        configurations.push_back(configuration);
        if (refuse) return nullptr;
        connections.push_back(std::make_shared<TestConnection>(int(connections.size()) + 1, events_, gates_));
        // Copied at creation, so changing the backend's flag later affects later connections and
        // not this one.
        connections.back()->answerable = answerable;
        return connections.back();
    }
    // Returns null past the end, which tests use to show that no further connection was made.
    std::shared_ptr<TestConnection> connection(std::size_t n) {
        std::lock_guard lock(mutex_);
        return n < connections.size() ? connections[n] : nullptr;
    }

    // Tests change these flags between coordinator calls that have already returned, so a call
    // under way does not see them change.
    bool refuse = false;
    bool answerable = true;
    std::vector<webrtc::RtcConfiguration> configurations;

private:
    std::mutex mutex_;
    Events& events_;
    Gates& gates_;
    std::vector<std::shared_ptr<TestConnection>> connections;
};

// The display topology: a settable answer, and streams that report their end.
class TestDisplays final : public capture::DisplayCapturer {
public:
    explicit TestDisplays(Events& events) : events_(events) {}

    // Answers with the current setting at each call, so a test can link with a display present and
    // take it away before the offer arrives.
    std::variant<capture::DisplayArea, capture::DisplayProblem> primaryDisplay() override {
        std::lock_guard lock(mutex_);
        return display;
    }
    // The event spells out the requested size and rate: 1920 by 1080 at 30 gives "capture:start
    // 1920x1080@30". The area and the frame handler are ignored, since the tests care about when
    // capture starts and stops, not about pictures.
    std::unique_ptr<capture::DisplayStream> start(const capture::DisplayArea&, int width, int height, int fps,
                                                  capture::FrameHandler) override {
        events_.add("capture:start " + std::to_string(width) + "x" + std::to_string(height) + "@" +
                    std::to_string(fps));
        return std::make_unique<Stream>(events_);
    }
    void set(std::variant<capture::DisplayArea, capture::DisplayProblem> value) {
        std::lock_guard lock(mutex_);
        display = value;
    }

private:
    struct Stream final : capture::DisplayStream {
        explicit Stream(Events& events) : events(events) {}
        // The stop is tied to destruction, so "capture:stop" appears when the session lets go of
        // its stream, without a separate call.
        ~Stream() override { events.add("capture:stop"); }
        Events& events;
    };
    std::mutex mutex_;
    Events& events_;
    std::variant<capture::DisplayArea, capture::DisplayProblem> display = capture::DisplayArea{0, 0, 1920, 1080};
};

class TestControl final : public ControlEndpoint {
public:
    explicit TestControl(Events& events) : events_(events) {}
    // Sends through the sink at once, which shows whether the sink really leads to the channel
    // that was opened. The text then turns up in that channel's sent list, with false meaning it
    // is not binary.
    void attachSender(webrtc::DataChannelSink sink) override {
        events_.add("control:attachSender");
        sink.send("via-control", false);
    }
    void sendHello() override { events_.add("control:hello"); }
    // The source channel becomes a suffix: "m" from the cursor channel is recorded as
    // "control:message m cursor", and without the suffix it came from the control channel.
    void handleControlMessage(std::string_view bytes, bool fromCursor) override {
        events_.add("control:message " + std::string(bytes) + (fromCursor ? " cursor" : ""));
    }
    void resetPeerState(bool inputEnabled) override {
        events_.add(std::string("control:reset input=") + (inputEnabled ? "on" : "off"));
    }
    void releaseAll() override { events_.add("control:releaseAll"); }

private:
    Events& events_;
};

class TestFiles final : public FileEndpoint {
public:
    explicit TestFiles(Events& events) : events_(events) {}
    void reset() override { events_.add("file:reset"); }
    void setTransferEnabled(bool enabled) override {
        events_.add(std::string("file:transfer ") + (enabled ? "on" : "off"));
    }
    void attachSink(webrtc::DataChannelSink) override { events_.add("file:attachSink"); }
    // The binary flag is passed on as a suffix, so "f" sent as binary is recorded as "file:message
    // f binary" and the same bytes sent as text lack the last word.
    void handleChannelMessage(std::string bytes, bool isBinary) override {
        events_.add("file:message " + bytes + (isBinary ? " binary" : ""));
    }

private:
    Events& events_;
};

// Keeps the raw argument array of each acknowledgement, so tests can check how many answers a
// request got as well as the shape of each. The handler captures this object by pointer, so it
// must outlive the requests it was given to.
struct Acks {
    std::mutex mutex;
    std::vector<boost::json::array> answers;

    RTCCoordinator::AckHandler handler() {
        return {[this](boost::json::array values) {
            std::lock_guard lock(mutex);
            answers.push_back(std::move(values));
        }};
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return answers.size();
    }
    // Needs at least one answer, because back() on an empty vector is undefined. Callers assert
    // size() first.
    boost::json::object last() {
        std::lock_guard lock(mutex);
        return answers.back().at(0).as_object();
    }
};

// Runs one real coordinator on a real runtime, with doubles for what lies outside it. Helpers
// built on run() return when the coroutine has finished; startMessage() returns at once, so a test
// can interleave a second call and then collect the first with finish().
class RTCCoordinatorTest : public ::testing::Test {
protected:
    RTCCoordinatorTest() {
        // Created in the constructor body, when the members it refers to already exist. The trust
        // callback reads the atomic at each call, so a test can change the answer after
        // construction.
        coordinator_ = RTCCoordinator::create(runtime_.pool(), runtime_.main(),
                                              {factory_, room_, displays_, [this] { return inputTrusted_.load(); },
                                               std::make_shared<TestControl>(events_),
                                               std::make_shared<TestFiles>(events_)});
        install();
    }
    // Stops the runtime before the members are destroyed. Members go in reverse order, the
    // coordinator and the doubles before runtime_, so a coroutine still running then would use
    // objects that are gone.
    ~RTCCoordinatorTest() override { runtime_.stop(); }

    template <class F>
    auto run(F f) {
        return testing::runOnMain(runtime_, std::move(f));
    }

    // Installs the signalling callbacks; `with` false leaves them all absent.
    void install(bool with = true) {
        RTCCoordinator::Callbacks callbacks;
        if (with) {
            callbacks.sendRoomMessage = [this](std::string room, RoomMessageKind kind) -> awaitable<void> {
                // This text is both the recorded event and the gate name, so a test holds one
                // message type in one room by writing the same string.
                auto event = "send " + room + " " + typeOf(kind);
                {
                    std::lock_guard lock(sentMutex_);
                    // Stored before the gate is passed, so a message whose sending is still held
                    // already appears in sentKinds() and sentTypes().
                    sent_.emplace_back(room, kind);
                }
                events_.add(event);
                co_await gates_.pass(event);
            };
            callbacks.joinRoom = [this](std::string room) -> awaitable<void> {
                events_.add("join");
                joined_ = room;
                co_await gates_.pass("join");
                // Read after the gate, so a held join can still be made to fail before it is
                // released. The exception text is what the refusal test expects back as the
                // acknowledgement's message.
                if (joinFails_) throw std::runtime_error("Join room timed out");
            };
            callbacks.fileTransferLocallyEnabled = [this]() -> awaitable<bool> { co_return fileTransferSetting_.load(); };
            callbacks.remoteControlLocallyEnabled = [this]() -> awaitable<bool> { co_return remoteControlSetting_.load(); };
        }
        // The callbacks are captured by reference, which holds because run() does not return
        // before the coroutine has finished.
        run([&]() -> awaitable<void> { co_await coordinator_->install(callbacks); });
    }

    // Returns when the request has been dealt with, so its answer is already in acks_. A refusal
    // is also a normal return; callers have to look at the answer.
    void link(signalling::ReadyToLinkPayload payload = {"controller-1", std::nullopt}) {
        run([&]() -> awaitable<void> { co_await coordinator_->handleReadyToLink(payload, acks_.handler()); });
    }
    std::string linked() {
        link();
        auto room = coordinator_->currentRoomId();
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. If the
        // link failed, the test goes on with an empty room name and its later checks fail too.
        EXPECT_TRUE(room.has_value());
        return room.value_or("");
    }
    void message(RoomMessageKind kind, const std::string& room) {
        run([&]() -> awaitable<void> { co_await coordinator_->handleRoomMessage(kind, room); });
    }
    // Starts a room message without waiting for it.
    std::shared_ptr<testing::Outcome<void>> startMessage(RoomMessageKind kind, std::string room) {
        // The lambda owns the message and the room, since the coroutine can outlive the caller's
        // arguments while it waits at a gate.
        return spawnNow(runtime_.main(), [this, kind = std::move(kind), room = std::move(room)] {
            return coordinator_->handleRoomMessage(kind, room);
        });
    }
    // Rethrows what the coroutine threw, so a stale call that ends with an exception fails the
    // test instead of going unnoticed. The error is read after done is seen. A timeout of the
    // ASSERT leaves this helper, not the calling test.
    static void finish(const std::shared_ptr<testing::Outcome<void>>& outcome) {
        ASSERT_TRUE(pumpUntil([&] { return outcome->done; }));
        if (outcome->error) std::rethrow_exception(outcome->error);
    }

    // Looks at one room, while sentKinds() returns the whole messages for all rooms in sending
    // order.
    std::vector<std::string> sentTypes(const std::string& room) {
        std::lock_guard lock(sentMutex_);
        std::vector<std::string> types;
        for (const auto& [to, kind] : sent_)
            if (to == room) types.push_back(typeOf(kind));
        return types;
    }
    std::vector<RoomMessageKind> sentKinds() {
        std::lock_guard lock(sentMutex_);
        std::vector<RoomMessageKind> kinds;
        for (const auto& [to, kind] : sent_) kinds.push_back(kind);
        return kinds;
    }
    void clearSent() {
        std::lock_guard lock(sentMutex_);
        sent_.clear();
    }
    // Checks the traces of a link in both places, the coordinator and the shared room state.
    // Permissions count as reset when they equal the default, in which both are allowed.
    bool idle() {
        return !coordinator_->currentRoomId() && !room_.currentRoomId() && !room_.sessionStartTime() &&
               room_.connectionPermissions() == ConnectionPermissions{};
    }
    // Makes the current session call its callbacks as the WebRTC thread would.
    std::shared_ptr<webrtc::PeerConnectionObserver> observer(std::size_t connection) {
        // The returned strong pointer keeps the observer alive for as long as the test holds it.
        // It is null if there is no such connection or its observer has already gone.
        auto c = backend_->connection(connection);
        return c ? c->observed() : nullptr;
    }

    runtime::Runtime runtime_;
    // The order of these members matters: backend_ and displays_ keep references to the event list
    // and the gates, so those two come first. The coordinator is declared last and therefore
    // destroyed first.
    Events events_;
    Gates gates_;
    std::shared_ptr<TestBackend> backend_ = std::make_shared<TestBackend>(events_, gates_);
    PeerConnectionFactory factory_{backend_};
    RoomState room_;
    std::shared_ptr<TestDisplays> displays_ = std::make_shared<TestDisplays>(events_);
    std::atomic<bool> inputTrusted_{true};
    std::atomic<bool> fileTransferSetting_{true};
    std::atomic<bool> remoteControlSetting_{true};
    std::atomic<bool> joinFails_{false};
    std::string joined_;
    std::mutex sentMutex_;
    std::vector<std::pair<std::string, RoomMessageKind>> sent_;
    Acks acks_;
    std::shared_ptr<RTCCoordinator> coordinator_;
};

// Link requests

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
        // With this setting off, writing the permissions turns allowRemoteControl to false. The
        // check below can then tell a write from the untouched default of true.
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
        acks_.answers.clear();
        // A failed join leaves the peer facts and permissions in the room state, so they are put
        // back by hand to keep one case from leaking into the next.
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
    const Case cases[] = {
        {"with peer facts", signalling::PeerSessionInfo{"10.77.0.2", "Lab"}, true, true, true, true},
        {"settings off, no peer facts, no input trust", std::nullopt, false, false, true, false},
        {"no callbacks installed", signalling::PeerSessionInfo{std::nullopt, "Lab"}, true, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installed anew for each case, because one of them runs with no callbacks at all and the
        // set from the case before would otherwise still be in place.
        install(c.callbacks);
        fileTransferSetting_ = c.fileTransfer;
        remoteControlSetting_ = c.remoteControl;
        inputTrusted_ = c.inputTrusted;
        // Without callbacks nothing writes joined_, and the room of the previous case would be
        // mistaken for a join.
        joined_.clear();
        link({"controller-1", c.peer});

        ASSERT_EQ(acks_.size(), 1u);
        auto& answer = acks_.answers.back();
        ASSERT_EQ(answer.size(), 1u);
        auto ack = answer.at(0).as_object();
        ASSERT_EQ(ack.size(), 2u) << "exactly roomId and status";
        EXPECT_EQ(ack.at("status"), "success");
        auto roomId = std::string(ack.at("roomId").as_string());
        EXPECT_EQ(coordinator_->currentRoomId(), roomId);
        EXPECT_EQ(room_.currentRoomId(), roomId);
        EXPECT_EQ(joined_, c.callbacks ? roomId : "");
        auto peer = c.peer.value_or(signalling::PeerSessionInfo{});
        EXPECT_EQ(room_.peerSessionIp(), peer.ipAddress);
        EXPECT_EQ(room_.peerSessionLocation(), peer.location);
        // Absent callbacks read as "not allowed".
        ConnectionPermissions expected{c.callbacks && c.remoteControl, c.callbacks && c.fileTransfer};
        EXPECT_EQ(room_.connectionPermissions(), expected);

        // The next peer session gets the permissions of this link.
        events_.clear();
        run([&]() -> awaitable<void> { co_await coordinator_->handleOffer("offer", roomId); });
        EXPECT_TRUE(events_.has(std::string("control:reset input=") + (expected.allowRemoteControl ? "on" : "off")));
        EXPECT_TRUE(events_.has(std::string("file:transfer ") + (expected.allowFileTransfer ? "on" : "off")));

        // Ends the link without a bye. If it stayed, the next case would be refused as busy.
        run([&]() -> awaitable<void> { co_await coordinator_->disconnect(roomId, false); });
        EXPECT_TRUE(idle());
        acks_.answers.clear();
    }
}

TEST_F(RTCCoordinatorTest, LinkWhileLinkedOrLinkingIsBusy) {
    // A second request while the first waits on its join.
    auto join = gates_.hold("join");
    // This request stays inside joinRoom with no answer given yet, so the first acknowledgement
    // collected below belongs to the second request. It shows that a link in progress already
    // counts as busy.
    auto first = spawnNow(runtime_.main(), [this] {
        return coordinator_->handleReadyToLink({"controller-1", std::nullopt}, acks_.handler());
    });
    ASSERT_TRUE(pumpUntil([&] { return join->reached(); }));
    link({"controller-2", std::nullopt});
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
    EXPECT_EQ(room_.peerSessionIp(), std::nullopt) << "a refused request changes nothing";
}

// 3600 ids of 7 symbols make 25200 draws over 36 symbols, hence 700 each. The standard deviation
// is about 26, so the limits of 560 and 840 lie more than five deviations away and a uniform
// generator practically does not fail.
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
    // There are about 78 billion possible ids. 3600 draws form some 6.5 million pairs, so a chance
    // repeat has a probability below one in ten thousand.
    EXPECT_EQ(ids.size(), 3600u);
    ASSERT_EQ(seen.size(), 36u);
    // 700 expected per symbol; a biased or truncated draw falls far outside.
    for (auto [symbol, count] : seen) EXPECT_TRUE(count > 560 && count < 840) << symbol << " " << count;
}

// Room messages

TEST_F(RTCCoordinatorTest, RoomMessagesAreAnsweredAsTheirKindAsks) {
    struct Case {
        const char* name;
        RoomMessageKind kind;
        bool linked;
        std::vector<RoomMessageKind> replies;
    };
    // A state message without a value is a question and gets a reply; one with a value is a report
    // and gets none. Screen-info is answered with this device's own size whatever the peer
    // claimed: 1 by 1 at scale 3.0 is met with 1920 by 1080 and no scale.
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
        // Never joined by this coordinator. The idle case uses it to show that a state query is
        // answered even when there is no link.
        std::string room = "lonely1";
        if (c.linked) room = linked();
        clearSent();
        events_.clear();
        message(c.kind, room);
        EXPECT_EQ(sentKinds(), c.replies);
        EXPECT_EQ(coordinator_->currentRoomId().has_value(), c.linked) << "the link stays";
        EXPECT_FALSE(backend_->connection(0)) << "no peer connection was made";
        if (c.linked) run([&]() -> awaitable<void> { co_await coordinator_->disconnect(room, false); });
    }
}

TEST_F(RTCCoordinatorTest, ScreenInfoIsNotAnsweredWithoutADisplay) {
    auto room = linked();
    // Taken away after linking, because a link request without a display would itself be refused.
    displays_->set(capture::DisplayProblem::noDisplays);
    clearSent();
    message({Kind::Screen{}}, room);
    EXPECT_TRUE(sentKinds().empty());
    EXPECT_EQ(run([&]() { return coordinator_->primaryDisplaySize(); }), std::nullopt);
}

TEST_F(RTCCoordinatorTest, IceServersFeedTheNextSessionOfTheirControllerOnly) {
    signalling::IceServerConfig turn{{"turn:10.77.0.1:3478"}, "user", "secret"};
    // The two endings are checked one after the other, since each has to forget the stored
    // servers.
    const std::pair<const char*, std::function<void(const std::string&)>> ends[] = {
        {"bye", [this](const std::string& room) { message({Kind::Bye{}}, room); }},
        {"local disconnect",
         [this](const std::string& room) {
             run([&]() -> awaitable<void> { co_await coordinator_->disconnect(room, true); });
         }},
    };
    // Index of the first configuration of a round. Each round makes two connections: round one
    // uses 0 and 1, round two uses 2 and 3. The lower one must carry the servers and the upper one
    // must not.
    std::size_t made = 0;
    for (const auto& [label, end] : ends) {
        auto room = linked();
        // Comes before the offer because the servers are part of the configuration handed over
        // when the connection is created.
        message({Kind::IceServers{{turn}}}, room);
        message({Kind::Sdp{"offer"}}, room);
        ASSERT_EQ(backend_->configurations.size(), made + 1) << label;
        ASSERT_EQ(backend_->configurations[made].iceServers.size(), 1u) << label;
        EXPECT_EQ(backend_->configurations[made].iceServers[0].urls, turn.urls) << label;
        EXPECT_EQ(backend_->configurations[made].iceServers[0].credential, "secret") << label;
        end(room);

        // The next controller's session never uses the first one's servers.
        auto next = linked();
        message({Kind::Sdp{"offer"}}, next);
        ASSERT_EQ(backend_->configurations.size(), made + 2) << label;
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
    // Keeps the first four events and ignores later ones. If fewer were recorded, resize() fills
    // up with empty strings and the comparison fails. The order matters: held input is released
    // first, and capture stops before its connection closes.
    events.resize(4);
    EXPECT_EQ(events, (std::vector<std::string>{"control:releaseAll", "file:reset", "capture:stop", "pc1:close"}));
}

TEST_F(RTCCoordinatorTest, TeardownRunsWhollyWhenIdleAndSaysByeWhenAsked) {
    // Starts from both permissions off, since the reset to the default would otherwise leave no
    // visible change.
    room_.setConnectionPermissions({false, false});
    run([&]() -> awaitable<void> { co_await coordinator_->disconnect("gone123", true); });
    EXPECT_EQ(sentTypes("gone123"), std::vector<std::string>{"bye"});
    // Nothing is linked and the room is not a current one, yet both endpoints are cleaned up. The
    // bye goes out after that local work, so a slow send cannot delay the release of input.
    EXPECT_EQ(events_.all(), (std::vector<std::string>{"control:releaseAll", "file:reset", "send gone123 bye"}));
    EXPECT_EQ(room_.connectionPermissions(), ConnectionPermissions{}) << "both permissions are true again";
}

// Offers

TEST_F(RTCCoordinatorTest, OfferIsAnsweredInOrderWithTheAnswerBeforeTheLocalDescription) {
    auto room = linked();
    // Drops the "join" event that linking recorded, so the list below begins with the offer.
    events_.clear();
    message({Kind::Sdp{"offer-sdp"}}, room);
    // The whole list is compared, so an extra, missing or moved call fails. The endpoints are
    // reset before negotiation begins, and the size comes from the default display of
    // TestDisplays.
    EXPECT_EQ(events_.all(), (std::vector<std::string>{
                                 "control:releaseAll", "control:reset input=on", "file:reset", "file:transfer on",
                                 "pc1:setRemote offer-sdp", "capture:start 1920x1080@30", "pc1:createAnswer",
                                 "send " + room + " answer", "pc1:setLocal answer1", "send " + room + " screen-info"}));
    auto constraints = backend_->connection(0)->lastConstraints;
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
    const Case cases[] = {
        {"no display", capture::DisplayProblem::noDisplays, false, true, {"error", "bye"}},
        {"no capture permission", capture::DisplayProblem::unreadable, false, true, {"bye"}},
        {"no answer", capture::DisplayArea{0, 0, 800, 600}, false, false, {"bye"}},
        {"no peer connection", capture::DisplayArea{0, 0, 800, 600}, true, true, {"bye"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Links while the display is still good, then spoils it, so the failure happens in the
        // offer and not in the link request.
        auto room = linked();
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
        // A capture that was started must also have stopped. The offer without an answer gets as
        // far as capture, which precedes createAnswer, so it is expected to give one of each; the
        // cases without a display give zero of each.
        EXPECT_EQ(events_.count("capture:start 800x600@30"), events_.count("capture:stop"));
        // Restores the defaults, because the next round has to link before it can fail.
        displays_->set(capture::DisplayArea{0, 0, 1920, 1080});
        backend_->refuse = false;
        backend_->answerable = true;
    }
}

TEST_F(RTCCoordinatorTest, IceRestartRenegotiatesTheCurrentSessionOnly) {
    auto room = linked();
    // Arrives before any offer, so there is no connection to renegotiate; it must neither create
    // one nor be answered.
    message({Kind::IceRestartOffer{"restart-before-session"}}, room);
    EXPECT_FALSE(events_.has("pc1:setRemote restart-before-session"));
    EXPECT_TRUE(sentTypes(room).empty());

    message({Kind::Sdp{"offer"}}, room);
    clearSent();
    events_.clear();
    message({Kind::IceRestartOffer{"restart"}}, room);
    // Here the local description is set before the answer is sent, the reverse of a first offer.
    // The exact list also shows that a restart neither resets the endpoints nor starts capture
    // again.
    EXPECT_EQ(events_.all(), (std::vector<std::string>{"pc1:setRemote restart", "pc1:createAnswer",
                                                       "pc1:setLocal answer1", "send " + room + " ice-restart-answer"}));

    clearSent();
    // This text makes the double throw. message() still returns normally, so the failure has to be
    // caught inside the coordinator.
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
    // Called from the test's own thread, as an outside event. The send happens later on the
    // coordinator's side, hence the wait that follows.
    observer(0)->localCandidate({"candidate:2 1 udp 1 10.77.0.1 7 typ host", "0", 0});
    ASSERT_TRUE(pumpUntil([&] { return !sentKinds().empty(); }));
    EXPECT_EQ(sentKinds()[0], candidate("candidate:2 1 udp 1 10.77.0.1 7 typ host", "0", 0));
}

TEST_F(RTCCoordinatorTest, IceStatesReleaseInputAndEndTheSessionWhenTerminal) {
    struct Case {
        IceConnectionState state;
        bool ends;
    };
    // The order lets one session serve two cases: disconnected leaves it alive and failed then
    // ends it. Closed and connected each start on a fresh link.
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
        run([&]() -> awaitable<void> { co_await coordinator_->handleIceState(c.state, room); });
        // Input is released even for disconnected, where the session survives: with the peer out
        // of reach, a key held down could otherwise stay down.
        EXPECT_EQ(events_.has("control:releaseAll"), c.state != IceConnectionState::connected);
        EXPECT_EQ(idle(), c.ends);
        EXPECT_TRUE(sentKinds().empty()) << "the peer is not told";
    }
}

TEST_F(RTCCoordinatorTest, ChannelsAreWiredToTheirEndpoints) {
    auto room = linked();
    message({Kind::Sdp{"offer"}}, room);
    auto observed = observer(0);
    std::vector<std::shared_ptr<webrtc::FakeDataChannel>> channels;
    for (const char* label : {"control", "cursor", "file"}) {
        channels.push_back(std::make_shared<webrtc::FakeDataChannel>(label, webrtc::DataChannelState::open));
        events_.clear();
        // The events are read right after this call with no waiting, so the endpoint must be
        // attached before the callback returns.
        observed->dataChannelOpened(channels.back());
        auto opened = events_.all();
        const std::map<std::string, std::vector<std::string>> expected{
            {"control", {"control:attachSender", "control:hello"}}, {"file", {"file:attachSink"}}, {"cursor", {}}};
        EXPECT_EQ(opened, expected.at(label)) << label << ": cursor gets no sender and no hello";
    }
    // The single entry was sent by TestControl from attachSender, so it proves that the sink leads
    // to this channel.
    EXPECT_EQ(channels[0]->sent, (std::vector<std::pair<std::string, bool>>{{"via-control", false}}))
        << "the control sender sends text on the control channel";
    events_.clear();
    channels[0]->receive("c", false);
    channels[1]->receive("m", false);
    channels[2]->receive("f", true);
    channels[2]->receive("t", false);
    EXPECT_EQ(events_.all(), (std::vector<std::string>{"control:message c", "control:message m cursor",
                                                       "file:message f binary", "file:message t"}));
}

// Re-entrancy: another call runs while one waits.

TEST_F(RTCCoordinatorTest, ByeWhileTheOfferWaitsClosesItsSessionBeforeCapture) {
    auto room = linked();
    // Held before the offer starts, because the connection looks for its gate as soon as it
    // reaches that step.
    auto remote = gates_.hold("pc1:setRemote");
    auto offer = startMessage({Kind::Sdp{"offer"}}, room);
    ASSERT_TRUE(pumpUntil([&] { return remote->reached(); }));
    // Runs to its end while the offer is suspended inside setRemoteDescription. When the offer
    // resumes it has to notice that its session is gone before it does anything more.
    message({Kind::Bye{}}, room);
    EXPECT_TRUE(idle());
    remote->open();
    // Also requires that the overtaken offer ends quietly, since finish() would rethrow an
    // exception.
    finish(offer);
    EXPECT_FALSE(events_.has("capture:start 1920x1080@30")) << "a torn-down offer must not start capture";
    EXPECT_FALSE(events_.has("send " + room + " answer"));
    EXPECT_TRUE(events_.has("pc1:close"));
    EXPECT_TRUE(idle());
    EXPECT_FALSE(room_.sessionStartTime());
}

TEST_F(RTCCoordinatorTest, IceFailureWhileTheAnswerIsSentStopsTheCapture) {
    auto room = linked();
    auto answer = gates_.hold("send " + room + " answer");
    auto offer = startMessage({Kind::Sdp{"offer"}}, room);
    ASSERT_TRUE(pumpUntil([&] { return answer->reached(); }));
    ASSERT_TRUE(events_.has("capture:start 1920x1080@30"));
    // Comes in through the observer while the answer is still being sent. Capture is already
    // running by then, so the teardown has to stop it without waiting for the suspended offer.
    observer(0)->iceConnectionStateChanged(IceConnectionState::failed);
    ASSERT_TRUE(pumpUntil([&] { return idle(); }));
    EXPECT_TRUE(events_.has("capture:stop"));
    answer->open();
    finish(offer);
    EXPECT_FALSE(events_.has("pc1:setLocal answer1"));
    EXPECT_FALSE(events_.has("send " + room + " screen-info"));
    EXPECT_TRUE(idle()) << "nothing the stale offer did afterwards revived the session";
}

TEST_F(RTCCoordinatorTest, ASecondOfferClosesTheReplacedSessionAndIgnoresItsCallbacks) {
    auto room = linked();
    // Gate names carry the connection number, so this holds the first session alone and the second
    // offer runs straight through.
    auto create = gates_.hold("pc1:createAnswer");
    auto first = startMessage({Kind::Sdp{"first"}}, room);
    ASSERT_TRUE(pumpUntil([&] { return create->reached(); }));
    // Taken before the replacement. The connection holds its observer weakly, so without this
    // strong pointer the old observer could be gone when its late events are played below.
    auto replaced = observer(0);  // as a WebRTC callback still under way would
    message({Kind::Sdp{"second"}}, room);
    create->open();
    finish(first);
    EXPECT_TRUE(events_.has("pc1:close"));
    // Exactly one stop means the first capture ended and the second is still running.
    EXPECT_EQ(events_.count("capture:stop"), 1) << "the replaced session's capture stopped";
    EXPECT_FALSE(events_.has("pc1:setLocal answer1")) << "the replaced offer stops answering";
    EXPECT_TRUE(events_.has("pc2:setLocal answer2"));

    // The replaced session's late events change nothing.
    clearSent();
    replaced->iceConnectionStateChanged(IceConnectionState::failed);
    replaced->localCandidate({"candidate:9 1 udp 1 10.77.0.1 7 typ host", "0", 0});
    // There is no event to wait for when nothing should happen, so a short fixed pause gives work
    // posted by the two calls time to run before the checks.
    run([]() -> awaitable<void> { co_await runtime::sleepFor(50ms); });
    EXPECT_EQ(coordinator_->currentRoomId(), room);
    EXPECT_FALSE(events_.has("pc2:close"));
    EXPECT_TRUE(sentKinds().empty());
}

TEST_F(RTCCoordinatorTest, MessagesOfAnotherRoomNeitherStartNorEndASession) {
    auto old = linked();
    message({Kind::Bye{}}, old);
    auto room = linked();
    // Without two different ids the messages below would belong to the current room and the test
    // would prove nothing.
    ASSERT_NE(room, old);
    message({Kind::Sdp{"offer"}}, room);
    events_.clear();
    clearSent();
    // Tries a room that was once joined and one that never was. The four messages are those that
    // could end, replace or alter a session if the room were not compared.
    for (const auto& stale : {old, std::string("foreign")}) {
        message({Kind::Bye{}}, stale);
        message({Kind::Sdp{"stale-offer"}}, stale);
        message(candidate("candidate:1 1 udp 1 10.77.0.9 9 typ host"), stale);
        message({Kind::IceRestartOffer{"stale-restart"}}, stale);
    }
    // Sends are recorded here as well, so an empty list covers the endpoints, the connection, the
    // capture and the signalling at once.
    EXPECT_TRUE(events_.all().empty());
    EXPECT_TRUE(sentKinds().empty());
    EXPECT_EQ(coordinator_->currentRoomId(), room);
    EXPECT_FALSE(backend_->connection(1)) << "no second peer connection";
}

}  // namespace
}  // namespace korvalinth::session
