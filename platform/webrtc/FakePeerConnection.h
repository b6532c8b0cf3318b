/*
 * Replaces the real channel and connection with plain in-memory state: calls are appended to
 * public containers or counted, and nothing reaches a network. A test feeds a channel through
 * `changeState` and `receive`, which run the handlers given to `setEvents` on the calling thread.
 * It fires a connection's events through the stored `observer`. The awaitable methods finish
 * without waiting for anything.
 */
#pragma once

#include "platform/webrtc/PeerConnection.h"

#include <mutex>
#include <vector>

namespace korvalinth::webrtc {

// Test doubles of a data channel and a peer connection: they record what is
// asked of them, and a test fires their events by hand.
class FakeDataChannel final : public DataChannel {
public:
    FakeDataChannel(std::string label, DataChannelState state) : label_(std::move(label)), state_(state) {}

    std::string label() const override { return label_; }
    DataChannelState state() const override { return state_; }
    // Records every message; only an open channel takes it.
    bool send(const std::string& bytes, bool isBinary) override {
        // Recorded before the state is checked, so a refused message is in `sent` too; only the
        // return value tells the two apart.
        sent.emplace_back(bytes, isBinary);
        return state_ == DataChannelState::open;
    }
    std::uint64_t bufferedAmount() const override { return buffered; }
    std::uint64_t unacknowledgedBytes() const override { return unacknowledged; }
    void setEvents(Events events) override { events_ = std::move(events); }

    void changeState(DataChannelState state) {
        // Set before the handler runs, so a handler that asks for `state()` sees the new one.
        state_ = state;
        if (events_.stateChanged) events_.stateChanged(*this);
    }
    void receive(const std::string& bytes, bool isBinary) {
        // The state is not checked: a message can be fired on a channel that is still connecting
        // or already closed.
        if (events_.message) events_.message(*this, bytes, isBinary);
    }

    std::vector<std::pair<std::string, bool>> sent;
    // Both counts are set by the test; `send` does not change them.
    std::uint64_t buffered = 0;
    std::uint64_t unacknowledged = 0;

private:
    std::string label_;
    DataChannelState state_;
    Events events_;
};

class FakePeerConnection final : public PeerConnection {
public:
    class NullVideoSource final : public VideoSource {
    public:
        void pushFrame(const VideoFrame&) override {}
    };

    void setObserver(std::weak_ptr<PeerConnectionObserver> o) override { observer = std::move(o); }
    awaitable<void> setRemoteDescription(SessionDescription description) override {
        remoteDescriptions.push_back(description);
        co_return;
    }
    // Without an `answer` set by the test this yields nothing, as a connection does when it has no
    // answer to give.
    awaitable<std::optional<SessionDescription>> createAnswer(MediaConstraints) override { co_return answer; }
    awaitable<void> setLocalDescription(SessionDescription description) override {
        localDescriptions.push_back(description);
        co_return;
    }
    awaitable<void> addIceCandidate(IceCandidate candidate) override {
        candidates.push_back(candidate);
        co_return;
    }
    std::shared_ptr<VideoSource> videoSource() override { return source; }
    void requestKeyFrame() override { ++keyFrameRequests; }
    void close() override { ++closeCount; }

    // Held weakly, so the test must keep the observer alive and lock this pointer to fire an
    // event.
    std::weak_ptr<PeerConnectionObserver> observer;
    std::optional<SessionDescription> answer;
    std::vector<SessionDescription> remoteDescriptions;
    std::vector<SessionDescription> localDescriptions;
    std::vector<IceCandidate> candidates;
    std::shared_ptr<VideoSource> source = std::make_shared<NullVideoSource>();
    int keyFrameRequests = 0;
    int closeCount = 0;
};

}  // namespace korvalinth::webrtc
