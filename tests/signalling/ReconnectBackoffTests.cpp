/*
 * Checks the delays handed out between reconnection attempts. Each next() returns an attempt
 * number counted from 1 with a delay that doubles from one second up to a minute, plus a random
 * share of up to a fifth, until reset() starts the series again. The first tests pass in a fixed
 * random value and compare exactly; the last uses the built-in source and can only check ranges.
 */
#include "signalling/ReconnectBackoff.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace korvalinth;
using namespace std::chrono_literals;
using Attempt = ReconnectBackoff::Attempt;

TEST(ReconnectBackoffTest, WaitsDoubleFromOneSecondToAMinuteWithUpToAFifthMore) {
    struct Case {
        const char* random;
        double value;
        std::vector<std::chrono::milliseconds> delays;
    };
    // The cap applies before the jitter, so the longest wait is 72 s. Results are rounded to the
    // nearest millisecond: at 0.9999 the sixth is 32000 * 1.19998 = 38399.36, giving 38399, and
    // the first is 1199.98, giving 1200. Random values are clamped to 0 to 1.
    const std::vector<Case> cases = {
        {"no jitter", 0.0, {1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 32000ms, 60000ms, 60000ms, 60000ms}},
        {"half", 0.5, {1100ms, 2200ms, 4400ms, 8800ms, 17600ms, 35200ms, 66000ms, 66000ms, 66000ms}},
        {"nearly all", 0.9999, {1200ms, 2400ms, 4800ms, 9600ms, 19200ms, 38399ms, 71999ms, 71999ms, 71999ms}},
        {"below range", -3.0, {1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 32000ms, 60000ms, 60000ms, 60000ms}},
        {"above range", 7.0, {1200ms, 2400ms, 4800ms, 9600ms, 19200ms, 38400ms, 72000ms, 72000ms, 72000ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.random);
        ReconnectBackoff backoff([&] { return c.value; });
        for (std::size_t i = 0; i < c.delays.size(); ++i)
            EXPECT_EQ(backoff.next(), (Attempt{static_cast<int>(i) + 1, c.delays[i]})) << "attempt " << i + 1;
    }
}

TEST(ReconnectBackoffTest, AResetStartsAgainFromTheFirstAttempt) {
    ReconnectBackoff backoff([] { return 0.0; });
    for (int i = 0; i < 12; ++i) backoff.next();
    backoff.reset();
    EXPECT_EQ(backoff.next(), (Attempt{1, 1000ms}));
    EXPECT_EQ(backoff.next(), (Attempt{2, 2000ms}));
}

TEST(ReconnectBackoffTest, TheOwnRandomSourceSpreadsWithinAFifth) {
    std::set<std::chrono::milliseconds> firsts;
    for (int run = 0; run < 100; ++run) {
        ReconnectBackoff backoff;
        auto first = backoff.next().delay;
        EXPECT_GE(first, 1000ms);
        EXPECT_LE(first, 1200ms);
        firsts.insert(first);
        // With the first call these make seven, so the next is the eighth, past the cap.
        for (int i = 0; i < 6; ++i) backoff.next();
        auto longest = backoff.next().delay;
        EXPECT_GE(longest, 60000ms);
        EXPECT_LE(longest, 72000ms);
    }
    EXPECT_GT(firsts.size(), 10u);  // hosts dropped together come back apart
}
