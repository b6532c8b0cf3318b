#pragma once

#include <chrono>
#include <functional>

namespace korvalinth {

// The waits between the signalling session's own reconnection attempts: 1 s,
// doubling up to 60 s, each lengthened by a random part of up to a fifth so
// that hosts dropped together do not come back together. An established
// connection starts the schedule again.
class ReconnectBackoff {
public:
    // Uniform in [0, 1); values outside are clamped.
    using Random = std::function<double()>;

    struct Attempt {
        int number = 0;  // 1 for the first attempt after a connection
        std::chrono::milliseconds delay{0};
        bool operator==(const Attempt&) const = default;
    };

    static constexpr std::chrono::milliseconds firstDelay{1000};
    static constexpr std::chrono::milliseconds longestDelay{60000};

    explicit ReconnectBackoff(Random random = uniformRandom());

    Attempt next();
    void reset();

    // A pseudo-random source of its own; the jitter needs no secrecy.
    static Random uniformRandom();

private:
    Random random_;
    int attempts_ = 0;
    std::chrono::milliseconds base_ = firstDelay;
};

}  // namespace korvalinth
