/*
 * Checks when the access code is renewed, using a clock that moves only when a test changes `now`.
 * The rotation reads that clock, the stored change time and the shared settings, room, socket and
 * identity states; a test alters these, calls check() and looks at how many rotations have begun.
 * The fixture's rotate() stands in for the real renewal and can be made slow or made to fail.
 */
#include "app/AccessCodeRotation.h"

#include "platform/defaults/MemoryDefaults.h"
#include "platform/runtime/Timing.h"
#include "support/LoggedLines.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace korvalinth;
using namespace std::chrono_literals;
using korvalinth::testing::pumpUntil;

namespace {

class AccessCodeRotationTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.setPasswordRotationMinutes(15);
        socket.setIsConnected(true);
        identity.setAccessCode(std::string("AAAAAA"));
        rotation.start();
    }

    // A rotation as the identity coordinator's: a new code once it succeeds.
    awaitable<void> rotate() {
        // Counted before the wait and the throw, so a failed attempt counts too and uses up a code
        // number.
        ++rotations;
        co_await runtime::sleepFor(rotationTakes);
        if (fails) throw std::runtime_error("updateFailed: server busy");
        identity.setAccessCode("CODE" + std::to_string(rotations));
    }
    // Checks at `now` and waits until a rotation started by it has ended.
    int rotationsAfterCheck() {
        // Returns the running total since the test began, not just what this check started.
        rotation.check();
        EXPECT_TRUE(pumpUntil([&] { return !rotation.rotating(); }, 3s));
        return rotations;
    }

    runtime::Runtime rt{2};
    MemoryDefaults defaults;
    SettingsState settings{defaults};
    RoomState room;
    SocketState socket;
    IdentityState identity;
    // An arbitrary fixed start, far enough from zero for tests to move the clock back a day.
    Date now{std::chrono::hours(1000)};
    std::optional<Date> lastChange;  // as the Access Code store keeps it
    int rotations = 0;
    bool fails = false;
    std::chrono::milliseconds rotationTakes = 1ms;
    // Declared last because it is built from the members above and its callbacks read them; it is
    // also destroyed before them.
    AccessCodeRotation rotation{{rt.main(), settings, room, socket, identity, AppLogger::shared(),
                                 [this] { return rotate(); }, [this] { return lastChange; }, [this] { return now; }},
                                std::chrono::hours(1)};
};

}  // namespace

// With 15 minutes set, 14:59 is too early and 15:00 rotates. CODE1 restarts the count, so the next
// is due at minute 30, not 29.
TEST_F(AccessCodeRotationTest, RotatesAtTheIntervalCountedFromTheLastRotation) {
    now += 15min - 1s;
    EXPECT_EQ(rotationsAfterCheck(), 0);
    now += 1s;
    EXPECT_EQ(rotationsAfterCheck(), 1);
    EXPECT_EQ(identity.accessCode(), "CODE1");
    now += 14min;
    EXPECT_EQ(rotationsAfterCheck(), 1);
    now += 1min;
    EXPECT_EQ(rotationsAfterCheck(), 2);

    // A renewal from the device screen starts the count again.
    now += 10min;
    identity.setAccessCode(std::string("MANUAL"));
    now += 10min;
    // Twenty minutes have passed since CODE2 but only ten since MANUAL, so nothing is due until
    // the interval drops to five.
    EXPECT_EQ(rotationsAfterCheck(), 2);
    // A shorter interval applies at once.
    settings.setPasswordRotationMinutes(5);
    EXPECT_EQ(rotationsAfterCheck(), 3);
}

TEST_F(AccessCodeRotationTest, ASessionInProgressDelaysTheRotationUntilItEnds) {
    room.setCurrentRoomId(std::string("room-1"));
    now += 40min;
    EXPECT_EQ(rotationsAfterCheck(), 0);
    room.setCurrentRoomId(std::nullopt);  // the session's end checks at once
    // No check() is called here: clearing the room must start the overdue rotation by itself.
    EXPECT_TRUE(pumpUntil([&] { return rotations == 1 && !rotation.rotating(); }, 3s));
    EXPECT_EQ(rotationsAfterCheck(), 1);
}

TEST_F(AccessCodeRotationTest, WaitsForSignallingAndANewCodeAndRunsOneRotationAtATime) {
    now += 15min;
    socket.setIsConnected(false);
    EXPECT_EQ(rotationsAfterCheck(), 0);
    socket.setIsConnected(true);
    identity.setAccessCode(std::nullopt);
    EXPECT_EQ(rotationsAfterCheck(), 0);
    identity.setAccessCode(std::string("BBBBBB"));  // a first code starts the count
    now += 15min;

    // Keeps the first rotation running while the other two checks arrive; if each started its own,
    // the count would be 3.
    rotationTakes = 200ms;
    rotation.check();
    rotation.check();
    rotation.check();
    EXPECT_TRUE(pumpUntil([&] { return !rotation.rotating(); }, 3s));
    EXPECT_EQ(rotations, 1);
}

TEST_F(AccessCodeRotationTest, AFailedRotationIsLoggedAndTriedAgainAMinuteLater) {
    fails = true;
    now += 15min;
    EXPECT_EQ(rotationsAfterCheck(), 1);
    // The log entry may arrive after the rotation has ended, so the test waits for it.
    EXPECT_TRUE(pumpUntil(
        [] { return korvalinth::testing::loggedTimes("access code rotation failed: updateFailed: server busy") > 0; }, 2s));
    now += 59s;
    EXPECT_EQ(rotationsAfterCheck(), 1);
    fails = false;
    now += 1s;
    EXPECT_EQ(rotationsAfterCheck(), 2);
    // CODE2 rather than CODE1, since the failed attempt took number 1 without setting a code.
    EXPECT_EQ(identity.accessCode(), "CODE2");
}

TEST_F(AccessCodeRotationTest, AnIntervalOfZeroOrLessNeverRotates) {
    settings.setPasswordRotationMinutes(0);
    now += 1000h;
    EXPECT_EQ(rotationsAfterCheck(), 0);
    settings.setPasswordRotationMinutes(-5);
    EXPECT_EQ(rotationsAfterCheck(), 0);
}

// The time already used up before a restart counts: changed 10 minutes ago with a 15 minute
// interval leaves 5, and 40 minutes ago is due at once. A change time in the future can't be
// measured from, so a full interval runs from the restart.
TEST_F(AccessCodeRotationTest, TheCountGoesOnFromTheStoredChangeAcrossARestart) {
    struct Case {
        const char* what;
        std::chrono::minutes changedAgo;    // negative: a change time ahead of the clock
        std::chrono::minutes rotatesAfter;  // counted from the restart; the interval is 15 min
    };
    const Case cases[] = {
        {"changed ten minutes before the restart", 10min, 5min},
        {"changed longer ago than the interval", 40min, 0min},
        {"changed 'later' than now: the clock was set back", -30min, 15min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rotations = 0;
        const Date startedAt = now;
        lastChange = startedAt - c.changedAgo;
        AccessCodeRotation restarted{{rt.main(), settings, room, socket, identity, AppLogger::shared(),
                                      [this] { return rotate(); }, [this] { return lastChange; }, [this] { return now; }},
                                     std::chrono::hours(1)};
        restarted.start();
        // If loading this code counted as a new change, the first case would rotate after 15
        // minutes instead of 5.
        identity.setAccessCode(std::string("STORED"));  // the stored code, loaded
        const auto rotationsAt = [&](std::chrono::seconds after) {
            // Set from startedAt rather than added to, so successive calls don't pile up.
            now = startedAt + after;
            restarted.check();
            EXPECT_TRUE(pumpUntil([&] { return !restarted.rotating(); }, 3s));
            return rotations;
        };
        if (c.rotatesAfter > 0min) {
            EXPECT_EQ(rotationsAt(c.rotatesAfter - 1s), 0);
        }
        EXPECT_EQ(rotationsAt(c.rotatesAfter), 1);
        now = startedAt;
    }
}

// The clock ends 23 h 50 min before the last change. Measured from that change, the next rotation
// would be 24 h 5 min away; counting afresh makes it 15 minutes.
TEST_F(AccessCodeRotationTest, AClockSetBackWhileRunningCountsFromThen) {
    now += 10min;
    now -= 24h;
    EXPECT_EQ(rotationsAfterCheck(), 0);
    now += 15min;
    EXPECT_EQ(rotationsAfterCheck(), 1);
}
