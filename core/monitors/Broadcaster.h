#pragma once

#include "platform/runtime/EventStream.h"
#include "platform/runtime/Serial.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace korvalinth {

// The reading end of one subscriber's stream. Dropping it (the subscriber's
// task ended or was cancelled) ends the stream, which then leaves its table.
template <class T>
class Subscription {
public:
    Subscription() = default;  // an ended stream
    explicit Subscription(runtime::EventStream<T> stream) : stream_(std::move(stream)) {}
    Subscription(Subscription&& other) noexcept : stream_(std::exchange(other.stream_, std::nullopt)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            end();
            stream_ = std::exchange(other.stream_, std::nullopt);
        }
        return *this;
    }
    ~Subscription() { end(); }

    // The next value, or nothing once the stream has ended.
    awaitable<std::optional<T>> next() const {
        if (!stream_) co_return std::nullopt;
        co_return co_await stream_->next();
    }

private:
    void end() {
        if (stream_) stream_->finish();
    }

    std::optional<runtime::EventStream<T>> stream_;
};

// A table of subscriber streams, each buffering without limit, confined to the
// owner's strand: every member is called there.
template <class T>
class Broadcaster : public std::enable_shared_from_this<Broadcaster<T>> {
public:
    explicit Broadcaster(runtime::SerialExecutor::Strand strand) : strand_(std::move(strand)) {}
    Broadcaster(const Broadcaster&) = delete;
    Broadcaster& operator=(const Broadcaster&) = delete;
    // A reader still parked on a stream is destroyed without being resumed.
    ~Broadcaster() {
        for (const auto& entry : streams_) entry.second.dropReader();
    }

    // A new stream, which starts with `first` when one is given.
    Subscription<T> subscribe(std::optional<T> first = std::nullopt) {
        const auto key = nextKey_++;
        runtime::EventStream<T> stream;
        streams_.emplace(key, stream);
        if (first) stream.push(std::move(*first));
        stream.setOnEnd([weak = this->weak_from_this(), strand = strand_, key] {
            asio::post(strand, [weak, key] {
                if (auto self = weak.lock()) self->streams_.erase(key);
            });
        });
        return Subscription<T>(std::move(stream));
    }

    // To every stream, in the order of subscription.
    void send(const T& value) const {
        for (const auto& entry : streams_) entry.second.push(value);
    }

    void finishAll() {
        auto ending = std::move(streams_);
        streams_.clear();
        for (const auto& entry : ending) entry.second.finish();
    }

private:
    runtime::SerialExecutor::Strand strand_;
    std::map<std::uint64_t, runtime::EventStream<T>> streams_;
    std::uint64_t nextKey_ = 0;
};

}  // namespace korvalinth
