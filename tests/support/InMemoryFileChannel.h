#pragma once

// The two ends of an in-memory "file" data channel between two endpoints.
// Every message sent at one end is recorded and handed to the other end's
// receiver, in order. A tap may hold, change, drop or reorder messages of one
// direction. The sender's buffered amount is what the receiver still holds
// queued, as an SCTP receive window would make it. A direction can be made to
// refuse chosen sends, as a channel that is not open or has failed does.

#include "platform/webrtc/DataChannelSink.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvalinth::testing {

struct ChannelMessage {
    std::string bytes;
    bool isBinary = false;
};

// The messages of one direction: recorded, then delivered.
class ChannelDirection {
public:
    using Receiver = std::function<void(std::string bytes, bool isBinary)>;
    using Deliver = std::function<void(ChannelMessage)>;
    // Gets each sent message and decides what is delivered (in its place).
    using Tap = std::function<void(ChannelMessage message, const Deliver& deliver)>;
    // True for a message the channel refuses.
    using Refuses = std::function<bool(const ChannelMessage& message)>;

    void setReceiver(Receiver receiver, std::function<std::uint64_t()> receiverQueued = {}) {
        std::lock_guard lock(mutex_);
        receiver_ = std::move(receiver);
        receiverQueued_ = std::move(receiverQueued);
    }
    void setTap(Tap tap) {
        std::lock_guard lock(mutex_);
        tap_ = tap ? std::make_shared<Tap>(std::move(tap)) : nullptr;
    }
    // Binary messages are delivered but not kept (for long transfers).
    void setRecordsBinary(bool records) {
        std::lock_guard lock(mutex_);
        recordsBinary_ = records;
    }
    // Each message that `refuses` picks is refused: neither delivered nor
    // recorded. A picker that keeps state can refuse every later message too.
    void setRefuses(Refuses refuses) {
        std::lock_guard lock(mutex_);
        refuses_ = std::move(refuses);
    }
    std::size_t refusedCount() const {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    void setExtraBuffered(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        extraBuffered_ = bytes;
    }
    // What the sink reports as sent and not yet acknowledged by the peer.
    void setUnacknowledged(std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        unacknowledged_ = bytes;
    }

    webrtc::DataChannelSink sink() {
        return webrtc::DataChannelSink{
            [this](const std::string& bytes, bool isBinary) { return send(ChannelMessage{bytes, isBinary}); },
            [this] { return bufferedAmount(); },
            [this] {
                std::lock_guard lock(mutex_);
                return unacknowledged_;
            },
        };
    }

    std::vector<ChannelMessage> messages() const {
        std::lock_guard lock(mutex_);
        return delivered_;
    }

    // Waits (bounded) until `condition` holds, checking it after every delivery
    // and every few milliseconds.
    template <class Condition>
    bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto seen = delivered_.size();
            lock.unlock();
            if (condition()) return true;
            lock.lock();
            if (std::chrono::steady_clock::now() >= deadline) {
                lock.unlock();
                return condition();
            }
            changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return delivered_.size() != seen; });
        }
    }

    // Waits (bounded) until some delivered message satisfies `match`.
    template <class Match>
    std::optional<ChannelMessage> waitFor(Match match, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::optional<ChannelMessage> found;
        waitUntil(
            [&] {
                for (const auto& m : messages()) {
                    if (match(m)) {
                        found = m;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

private:
    bool send(ChannelMessage message) {
        std::shared_ptr<Tap> tap;
        {
            std::lock_guard lock(mutex_);
            if (refuses_ && refuses_(message)) {
                ++refused_;
                return false;
            }
            tap = tap_;
        }
        if (tap) {
            (*tap)(std::move(message), [this](ChannelMessage m) { deliver(std::move(m)); });
        } else {
            deliver(std::move(message));
        }
        return true;
    }

    void deliver(ChannelMessage message) {
        Receiver receiver;
        {
            std::lock_guard lock(mutex_);
            receiver = receiver_;
        }
        if (receiver) receiver(message.bytes, message.isBinary);
        {
            std::lock_guard lock(mutex_);
            if (!message.isBinary || recordsBinary_) delivered_.push_back(std::move(message));
        }
        changed_.notify_all();
    }

    std::uint64_t bufferedAmount() const {
        std::function<std::uint64_t()> queued;
        std::uint64_t extra = 0;
        {
            std::lock_guard lock(mutex_);
            queued = receiverQueued_;
            extra = extraBuffered_;
        }
        return extra + (queued ? queued() : 0);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Receiver receiver_;
    std::function<std::uint64_t()> receiverQueued_;
    std::shared_ptr<Tap> tap_;
    Refuses refuses_;
    std::size_t refused_ = 0;
    std::uint64_t extraBuffered_ = 0;
    std::uint64_t unacknowledged_ = 0;
    bool recordsBinary_ = true;
    std::vector<ChannelMessage> delivered_;
};

}  // namespace korvalinth::testing
