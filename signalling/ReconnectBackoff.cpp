/*
 * Computes the growing, jittered delays between reconnection attempts, advancing one step per
 * next() until reset().
 */
#include "signalling/ReconnectBackoff.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace korvalinth {

ReconnectBackoff::ReconnectBackoff(Random random) : random_(std::move(random)) {}

ReconnectBackoff::Attempt ReconnectBackoff::next() {
    const double share = std::clamp(random_(), 0.0, 1.0);
    // With a base of 1000 ms and a share of 0.5 the jitter is 100 ms, so the delay is 1100 ms.
    const auto jitter = std::chrono::milliseconds(std::llround(static_cast<double>(base_.count()) * share / 5.0));
    Attempt attempt{++attempts_, base_ + jitter};
    // The cap applies to the base, before jitter: 32 s is followed by 60 s, and a delay can reach
    // 72 s.
    base_ = std::min(base_ * 2, longestDelay);
    return attempt;
}

void ReconnectBackoff::reset() {
    attempts_ = 0;
    base_ = firstDelay;
}

ReconnectBackoff::Random ReconnectBackoff::uniformRandom() {
    // Shared, so that copies of the returned function advance one engine.
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace korvalinth
