#pragma once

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
#include <atomic>
#include <optional>
#include <map>
#include <mutex>

namespace korvalinth::session::coordinatortest {

using namespace std::chrono_literals;
using signalling::RoomMessageKind;
using Kind = RoomMessageKind;
using webrtc::IceConnectionState;
using testing::pumpUntil;
using testing::spawnNow;

// The one ordered record of what the doubles were asked to do.
class Events {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Takes no lock itself: index() locks the same mutex, which is not recursive.
    bool has(const std::string& event) const { return index(event) >= 0; }
    // Position of the first event equal to `event`, or -1.
    long index(const std::string& event) const {
        std::lock_guard lock(mutex_);
        auto it = std::find(events_.begin(), events_.end(), event);
        return it == events_.end() ? -1 : long(it - events_.begin());
    }
    long count(const std::string& event) const {
        std::lock_guard lock(mutex_);
        return std::count(events_.begin(), events_.end(), event);
    }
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
    awaitable<void> wait() {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        {
            std::lock_guard lock(mutex_);
            // Counted before open_ is checked, so reached() also turns true for a wait that goes
            // straight through.
            ++arrived_;
            if (open_) co_return;
            // Listed under the same lock as the check of open_: either open() finds this timer or
            // this call sees the gate open, so no wait falls between the two. The lock ends before
            // the co_await, so it is not held while the coroutine is suspended.
            waiting_.push_back(timer);
        }
        // The cancel arrives as an error code. as_tuple makes it a return value, where plain
        // use_awaitable would throw out of the wait.
        co_await timer->async_wait(asio::as_tuple(use_awaitable));
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        // cancel() ends just those waits that have begun, and a timer is listed before its
        // async_wait starts. Posting to the timer's executor puts the cancel behind the running
        // coroutine, provided that executor runs one handler at a time.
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
    // Call this before the operation starts, as pass() looks the name up once. A second hold() on
    // a name puts a new closed gate in place, while waits on the old gate still need that one
    // opened.
    std::shared_ptr<Gate> hold(const std::string& name) {
        std::lock_guard lock(mutex_);
        return gates_[name] = std::make_shared<Gate>();
    }
    awaitable<void> pass(const std::string& name) {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard lock(mutex_);
            // Copies the pointer so that the wait below runs without the lock and the gate
            // survives being replaced in the map.
            if (auto it = gates_.find(name); it != gates_.end()) gate = it->second;
        }
        if (gate) co_await gate->wait();
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Gate>> gates_;
};

inline Kind candidate(std::string line, std::optional<std::string> mid = std::nullopt,
                      std::optional<int> index = std::nullopt) {
    return {Kind::Candidate{{std::move(line), std::move(mid), index, std::nullopt}}};
}

inline std::string typeOf(const RoomMessageKind& kind) { return std::string(kind.jsonObject().at("type").as_string()); }

// The three description operations record their event, wait at a gate, and then fail or answer, so
// an event shows that a call began, not that it finished. The gate name leaves out the SDP: the
// first connection waits at pc1:setRemote, while its event also carries the description text.
class TestConnection final : public webrtc::PeerConnection {
public:
    TestConnection(int id, Events& events, Gates& gates) : id_(std::to_string(id)), events_(events), gates_(gates) {}

    void setObserver(std::weak_ptr<webrtc::PeerConnectionObserver> o) override { observer = std::move(o); }
    awaitable<void> setRemoteDescription(webrtc::SessionDescription description) override {
        events_.add("pc" + id_ + ":setRemote " + description.sdp);
        co_await gates_.pass("pc" + id_ + ":setRemote");
        // Thrown after the gate, so a test can hold a failing offer and let other messages in
        // before it fails.
        if (description.sdp == "bad-restart") throw webrtc::WebRtcError("restart offer refused");
    }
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
        // The event is already recorded, so a refused candidate still shows in the list.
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
    std::shared_ptr<webrtc::PeerConnection> create(const webrtc::RtcConfiguration& configuration) override {
        std::lock_guard lock(mutex_);
        // Stored before the refusal is checked, so a refused attempt leaves a configuration but no
        // connection.
        configurations.push_back(configuration);
        if (refuse) return nullptr;
        // Event numbers start at 1 and indexes at 0: connection(0) writes as pc1, connection(1) as
        // pc2. A refused create() uses up no number.
        connections.push_back(std::make_shared<TestConnection>(int(connections.size()) + 1, events_, gates_));
        connections.back()->answerable = answerable;
        return connections.back();
    }
    std::shared_ptr<TestConnection> connection(std::size_t n) {
        std::lock_guard lock(mutex_);
        return n < connections.size() ? connections[n] : nullptr;
    }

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

    std::variant<capture::DisplayArea, capture::DisplayProblem> primaryDisplay() override {
        std::lock_guard lock(mutex_);
        return display;
    }
    std::unique_ptr<capture::DisplayStream> start(const capture::DisplayArea&, int width, int height, int fps,
                                                  capture::FrameHandler) override {
        events_.add("capture:start " + std::to_string(width) + "x" + std::to_string(height) + "@" +
                    std::to_string(fps));
        return std::make_unique<Stream>(*this);
    }
    void set(std::variant<capture::DisplayArea, capture::DisplayProblem> value) {
        std::lock_guard lock(mutex_);
        display = value;
    }
    // Running streams report this error from now on.
    void fail(std::string error) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
    }

private:
    struct Stream final : capture::DisplayStream {
        explicit Stream(TestDisplays& displays) : displays(displays) {}
        ~Stream() override { displays.events_.add("capture:stop"); }
        std::optional<std::string> failure() override {
            std::lock_guard lock(displays.mutex_);
            return displays.failure_;
        }
        TestDisplays& displays;
    };
    std::optional<std::string> failure_;
    std::mutex mutex_;
    Events& events_;
    std::variant<capture::DisplayArea, capture::DisplayProblem> display = capture::DisplayArea{0, 0, 1920, 1080};
};

class TestControl final : public ControlEndpoint {
public:
    explicit TestControl(Events& events) : events_(events) {}
    void attachSender(webrtc::DataChannelSink sink) override {
        events_.add("control:attachSender");
        sink.send("via-control", false);
    }
    void sendHello() override { events_.add("control:hello"); }
    void handleControlMessage(std::string_view bytes, bool fromCursor) override {
        events_.add("control:message " + std::string(bytes) + (fromCursor ? " cursor" : ""));
    }
    void resetPeerState(bool inputEnabled) override {
        events_.add(std::string("control:reset input=") + (inputEnabled ? "on" : "off"));
    }
    void releaseAll() override { events_.add("control:releaseAll"); }
    void releaseIfUnattended(std::chrono::steady_clock::time_point) override { ++unattendedChecks; }
    std::atomic<int> unattendedChecks{0};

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
    void handleChannelMessage(std::string bytes, bool isBinary) override {
        events_.add("file:message " + bytes + (isBinary ? " binary" : ""));
    }

private:
    Events& events_;
};

struct Acks {
    std::mutex mutex;
    std::vector<boost::json::array> answers;

    RTCCoordinator::AckHandler handler() {
        // Captures this, so the Acks object has to outlive the handlers it gives out. Calling a
        // handler twice adds two answers, which size() then shows.
        return {[this](boost::json::array values) {
            std::lock_guard lock(mutex);
            answers.push_back(std::move(values));
        }};
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return answers.size();
    }
    boost::json::object last() {
        std::lock_guard lock(mutex);
        // Needs at least one answer, since back() on an empty vector is undefined; the first value
        // of that answer has to be a JSON object.
        return answers.back().at(0).as_object();
    }
};

class RTCCoordinatorTest : public ::testing::Test {
protected:
    RTCCoordinatorTest() { create(std::chrono::seconds(30)); }
    // A coordinator whose links wait `offerTimeout` for their offer.
    void create(std::chrono::steady_clock::duration offerTimeout) {
        coordinator_ = RTCCoordinator::create(runtime_.pool(), runtime_.main(),
                                              {factory_, room_, displays_, [this] { return inputTrusted_.load(); },
                                               control_, std::make_shared<TestFiles>(events_), offerTimeout});
        install();
    }
    ~RTCCoordinatorTest() override { runtime_.stop(); }

    template <class F>
    auto run(F f) {
        // Callers pass lambdas that refer to their own locals and read the results on the next
        // line, so this must not return before the coroutine is done.
        return testing::runOnMain(runtime_, std::move(f));
    }

    // Installs the signalling callbacks; `with` false leaves them all absent.
    void install(bool with = true) {
        RTCCoordinator::Callbacks callbacks;
        if (with) {
            callbacks.sendRoomMessage = [this](std::string room, RoomMessageKind kind) -> awaitable<void> {
                auto event = "send " + room + " " + typeOf(kind);
                {
                    std::lock_guard lock(sentMutex_);
                    // Stored ahead of the gate, so a message counts as sent once the coordinator
                    // hands it over. The gate carries the whole event text: holding "send r1
                    // answer" stops that type for room r1 and nothing else.
                    sent_.emplace_back(room, kind);
                }
                events_.add(event);
                co_await gates_.pass(event);
            };
            callbacks.joinRoom = [this](std::string room) -> awaitable<void> {
                events_.add("join");
                joined_ = room;
                co_await gates_.pass("join");
                // Read after the gate, so a test can hold the join, set the flag and release it
                // into a failure.
                if (joinFails_) throw std::runtime_error("Join room timed out");
            };
            callbacks.fileTransferLocallyEnabled = [this]() -> awaitable<bool> { co_return fileTransferSetting_.load(); };
            callbacks.remoteControlLocallyEnabled = [this]() -> awaitable<bool> { co_return remoteControlSetting_.load(); };
        }
        run([&]() -> awaitable<void> { co_await coordinator_->install(callbacks); });
    }

    void link(signalling::ReadyToLinkPayload payload = {"controller-1", std::nullopt}) {
        run([&]() -> awaitable<void> { co_await coordinator_->handleReadyToLink(payload, acks_.handler()); });
    }
    std::string linked() {
        link();
        auto room = coordinator_->currentRoomId();
        // The expectation notes a failure without ending the test, so the fallback below keeps
        // value_or from meeting a missing room.
        EXPECT_TRUE(room.has_value());
        return room.value_or("");
    }
    void message(RoomMessageKind kind, const std::string& room) {
        run([&]() -> awaitable<void> { co_await coordinator_->handleRoomMessage(kind, room); });
    }
    // Starts a room message without waiting for it.
    std::shared_ptr<testing::Outcome<void>> startMessage(RoomMessageKind kind, std::string room) {
        // The lambda owns the kind and the room, because this function's arguments end before the
        // message has been handled.
        return spawnNow(runtime_.main(), [this, kind = std::move(kind), room = std::move(room)] {
            return coordinator_->handleRoomMessage(kind, room);
        });
    }
    static void finish(const std::shared_ptr<testing::Outcome<void>>& outcome) {
        // ASSERT leaves just this function, so after a timeout the calling test goes on. An error
        // from the handler is read once done is set and then thrown into the test that waits.
        ASSERT_TRUE(pumpUntil([&] { return outcome->done; }));
        if (outcome->error) std::rethrow_exception(outcome->error);
    }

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
    // Asks both sides: the coordinator must have no room, and the shared RoomState must be back to
    // no room, no start time and default permissions. Asking the coordinator alone would miss
    // state left in room_.
    bool idle() {
        return !coordinator_->currentRoomId() && !room_.currentRoomId() && !room_.sessionStartTime() &&
               room_.connectionPermissions() == ConnectionPermissions{};
    }
    // Makes the current session call its callbacks as the WebRTC thread would.
    std::shared_ptr<webrtc::PeerConnectionObserver> observer(std::size_t connection) {
        auto c = backend_->connection(connection);
        // Null if there is no such connection or its observer has gone. The returned pointer keeps
        // the observer alive, so a test that expects the session to end has to drop it first.
        return c ? c->observed() : nullptr;
    }

    runtime::Runtime runtime_;
    Events events_;
    Gates gates_;
    std::shared_ptr<TestBackend> backend_ = std::make_shared<TestBackend>(events_, gates_);
    PeerConnectionFactory factory_{backend_};
    RoomState room_;
    std::shared_ptr<TestDisplays> displays_ = std::make_shared<TestDisplays>(events_);
    std::shared_ptr<TestControl> control_ = std::make_shared<TestControl>(events_);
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

}  // namespace korvalinth::session::coordinatortest
