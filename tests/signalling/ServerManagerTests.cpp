/*
 * Runs ServerManager against two made-up hosts, with a scripted probe, an in-memory store and a
 * clock moved by hand. resolve() yields either a manual choice or the outcome of probing the
 * candidates, and the manager keeps its choice in the store under the signalServer keys. The tests
 * compare the returned URL, the stored keys and the number of probes begun. Building a second
 * manager on the same store stands for a restart.
 */
#include "signalling/ServerManager.h"

#include "platform/defaults/MemoryDefaults.h"
#include "platform/runtime/Timing.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

#include <map>

using namespace korvalinth;
using namespace std::chrono_literals;
using korvalinth::testing::pumpUntil;
using korvalinth::testing::runOnMain;
using korvalinth::testing::spawnNow;
using boost::urls::url;

namespace {

const url kPrimary("https://primary.test/");
const url kFallback("https://fallback.test/");

struct Answer {
    std::chrono::milliseconds delay;
    bool healthy;
};

class ServerManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<ServerManager> make(std::vector<url> candidates = {kPrimary, kFallback}) {
        // The manager works on the store that defaults points to at this moment, so a test that
        // replaces defaults has to call make() afterwards. The probe and clock callbacks capture
        // the fixture and read its fields at each call, which lets a test change now between two
        // resolves.
        return std::make_unique<ServerManager>(
            rt.pool(), std::move(candidates),
            [this](url candidate, std::chrono::steady_clock::duration) -> awaitable<bool> {
                // Counted when the probe begins, so one that is later cancelled or times out is
                // included.
                ++probes;
                // The key is the exact URL text with its trailing slash. A candidate the test has
                // not scripted makes at() throw.
                auto answer = answers.at(std::string(candidate.buffer()));
                co_await runtime::sleepFor(answer.delay);
                co_return answer.healthy;
            },
            *defaults, [this] { return now; });
    }

    url resolve(ServerManager& manager) {
        return runOnMain(rt, [&]() -> awaitable<url> { co_return co_await manager.resolve(); });
    }

    runtime::Runtime rt{4};
    std::unique_ptr<MemoryDefaults> defaults = std::make_unique<MemoryDefaults>();
    // A fixed time lets the stored validatedAt be compared exactly, as seconds.
    Date now = Date(std::chrono::seconds(1'800'000'000));
    std::map<std::string, Answer> answers;
    std::atomic<int> probes{0};
};

}  // namespace

// List order decides, not speed: a healthy primary wins even when the fallback answered 39 ms
// earlier. With no healthy candidate resolve() throws and leaves none of the three keys behind.
TEST_F(ServerManagerTest, TheEarliestHealthyCandidateWinsAndIsStoredAsProbed) {
    struct Case {
        Answer primary, fallback;
        std::optional<url> winner;
    };
    const std::vector<Case> cases = {
        {{40ms, true}, {1ms, true}, kPrimary},      // the fallback answers first, the primary still wins
        {{1ms, false}, {20ms, true}, kFallback},
        {{1ms, true}, {1ms, false}, kPrimary},
        {{1ms, false}, {1ms, false}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh store for each case, since the keys an earlier winner wrote would break the
        // checks for absence in the last one.
        defaults = std::make_unique<MemoryDefaults>();
        answers = {{std::string(kPrimary.buffer()), c.primary}, {std::string(kFallback.buffer()), c.fallback}};
        auto manager = make();
        if (c.winner) {
            EXPECT_EQ(resolve(*manager), *c.winner);
            EXPECT_EQ(defaults->string("signalServer.url"), std::string(c.winner->buffer()));
            EXPECT_EQ(defaults->boolValue("signalServer.isManual"), false);
            EXPECT_EQ(defaults->number("signalServer.validatedAt"), 1'800'000'000.0);
        } else {
            EXPECT_THROW(resolve(*manager), ServerManager::Failure);
            EXPECT_FALSE(defaults->object("signalServer.url"));
            EXPECT_FALSE(defaults->object("signalServer.isManual"));
            EXPECT_FALSE(defaults->object("signalServer.validatedAt"));
        }
    }
}

// The primary would report healthy after 5 s. The scripted probe ignores the time limit it is
// passed, so the cut-off has to be applied around it for the fallback to win.
TEST_F(ServerManagerTest, AProbeSlowerThanThreeSecondsCountsAsUnhealthy) {
    answers = {{std::string(kPrimary.buffer()), {5000ms, true}}, {std::string(kFallback.buffer()), {5ms, true}}};
    auto manager = make();
    EXPECT_EQ(resolve(*manager), kFallback);
}

TEST_F(ServerManagerTest, ConcurrentCallersShareOneValidation) {
    answers = {{std::string(kPrimary.buffer()), {30ms, true}}, {std::string(kFallback.buffer()), {30ms, true}}};
    auto manager = make();
    // Neither call is waited for before the other begins, so the second one arrives while the 30
    // ms probes of the first are still running and has to join them.
    auto first = spawnNow(rt.main(), [&] { return manager->resolve(); });
    auto second = spawnNow(rt.main(), [&] { return manager->resolve(); });
    ASSERT_TRUE(pumpUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(first->value, kPrimary);
    EXPECT_EQ(second->value, kPrimary);
    EXPECT_EQ(probes, 2);  // one probe per candidate, once
}

TEST_F(ServerManagerTest, AProbedChoiceStaysFreshForJustUnder300Seconds) {
    answers = {{std::string(kPrimary.buffer()), {1ms, true}}, {std::string(kFallback.buffer()), {1ms, true}}};
    auto manager = make();
    resolve(*manager);
    ASSERT_EQ(probes, 2);
    // Age is measured on the injected clock, so nothing really waits. At 299 s the count stays at
    // 2; one second later both candidates are probed again, giving 4.
    now += 299s;
    resolve(*manager);
    EXPECT_EQ(probes, 2);
    now += 1s;  // 300 s exactly is stale
    resolve(*manager);
    EXPECT_EQ(probes, 4);
}

TEST_F(ServerManagerTest, AManualChoiceNeverProbesAndSurvivesClearCacheAndRestart) {
    const url manual("https://mine.test:8443/signal");
    {
        auto manager = make();
        runOnMain(rt, [&]() -> awaitable<void> { co_await manager->setManualServer(manual); });
        // Far beyond the 300 seconds a probed choice lasts, which shows that a manual one does not
        // expire. No answers are scripted in this test, so a probe could not succeed either.
        now += 48h;
        EXPECT_EQ(resolve(*manager), manual);
        runOnMain(rt, [&]() -> awaitable<void> { co_await manager->clearCache(); });
        EXPECT_EQ(resolve(*manager), manual);
    }
    auto restarted = make();
    EXPECT_EQ(resolve(*restarted), manual);
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(defaults->boolValue("signalServer.isManual"), true);
}

TEST_F(ServerManagerTest, ClearingTheManualChoiceProbesTheCandidatesNowAndAfterARestart) {
    answers = {{std::string(kPrimary.buffer()), {1ms, false}}, {std::string(kFallback.buffer()), {1ms, true}}};
    const url manual("https://mine.test:8443/signal");
    {
        auto manager = make();
        runOnMain(rt, [&]() -> awaitable<void> { co_await manager->setManualServer(manual); });
        runOnMain(rt, [&]() -> awaitable<void> { co_await manager->clearManualServer(); });
        EXPECT_FALSE(defaults->object("signalServer.isManual"));
        EXPECT_FALSE(defaults->object("signalServer.url"));
        EXPECT_EQ(resolve(*manager), kFallback);
        EXPECT_EQ(probes, 2);
    }
    // This manager ends with the coroutine, so the next one has only the store to go by and would
    // bring the manual server back if clearing had left it there.
    runOnMain(rt, [&]() -> awaitable<void> {
        auto manager = make();
        co_await manager->setManualServer(manual);
        co_await manager->clearManualServer();
    });
    auto restarted = make();
    EXPECT_EQ(resolve(*restarted), kFallback);
    // Two probes from the first manager and two from the restarted one.
    EXPECT_EQ(probes, 4);
    EXPECT_EQ(defaults->boolValue("signalServer.isManual"), false);

    // Without a manual choice, clearing it keeps the probed choice.
    runOnMain(rt, [&]() -> awaitable<void> { co_await restarted->clearManualServer(); });
    EXPECT_EQ(resolve(*restarted), kFallback);
    EXPECT_EQ(probes, 4);
}

TEST_F(ServerManagerTest, RestoringAtConstruction) {
    struct Case {
        const char* name;
        MemoryDefaults::Map stored;
        bool restored;
    };
    // Only a manual choice with a valid URL is restored. A probed one is probed afresh after a
    // restart, and a manual one needs no validatedAt, nor does a time as old as 1.0 make it stale.
    const std::vector<Case> cases = {
        {"probed choice", {{"signalServer.isManual", {false}}, {"signalServer.url", {std::string("https://old.test/")}}},
         false},
        {"manual, not a URL", {{"signalServer.isManual", {true}}, {"signalServer.url", {std::string("not a url")}}},
         false},
        {"manual without a time", {{"signalServer.isManual", {true}}, {"signalServer.url", {std::string("https://old.test/")}}},
         true},
        {"manual with a time",
         {{"signalServer.isManual", {true}},
          {"signalServer.url", {std::string("https://old.test/")}},
          {"signalServer.validatedAt", {1.0}}},
         true},
    };
    answers = {{std::string(kPrimary.buffer()), {1ms, true}}, {std::string(kFallback.buffer()), {1ms, true}}};
    for (const auto& c : cases) {
        defaults = std::make_unique<MemoryDefaults>(c.stored);
        probes = 0;
        auto manager = make();
        EXPECT_EQ(resolve(*manager), c.restored ? url("https://old.test/") : kPrimary) << c.name;
        EXPECT_EQ(probes, c.restored ? 0 : 2) << c.name;
    }
}

// The manual choice is set 20 ms into probes that take 80 ms. When they end healthy, the caller
// already waiting must still get the manual server, and neither the manager nor the store may go
// back to the primary.
TEST_F(ServerManagerTest, AManualChoiceMadeDuringAValidationIsNotOverwritten) {
    answers = {{std::string(kPrimary.buffer()), {80ms, true}}, {std::string(kFallback.buffer()), {80ms, true}}};
    const url manual("https://mine.test/");
    auto manager = make();
    auto waiting = spawnNow(rt.main(), [&] { return manager->resolve(); });
    runOnMain(rt, [&]() -> awaitable<void> {
        co_await runtime::sleepFor(20ms);
        EXPECT_EQ(probes, 2);  // the validation is under way
        co_await manager->setManualServer(manual);
    });
    ASSERT_TRUE(pumpUntil([&] { return waiting->done; }));
    EXPECT_EQ(waiting->value, manual);
    EXPECT_EQ(resolve(*manager), manual);
    EXPECT_EQ(defaults->string("signalServer.url"), std::string(manual.buffer()));
    EXPECT_EQ(defaults->boolValue("signalServer.isManual"), true);
}

// Cancelling must reach the sleeping probes: they take 2000 ms, so a caller that ends within 1500
// ms was released by clearCache and not by their answers. Nothing is stored for the abandoned
// validation.
TEST_F(ServerManagerTest, ClearCacheCancelsTheValidationAndItsWaitersSeeACancellation) {
    answers = {{std::string(kPrimary.buffer()), {2000ms, true}}, {std::string(kFallback.buffer()), {2000ms, true}}};
    auto manager = make();
    auto started = std::chrono::steady_clock::now();
    auto waiting = spawnNow(rt.main(), [&] { return manager->resolve(); });
    runOnMain(rt, [&]() -> awaitable<void> {
        co_await runtime::sleepFor(20ms);
        co_await manager->clearCache();
    });
    ASSERT_TRUE(pumpUntil([&] { return waiting->done; }));
    // Has to stop the test when there is no error, because rethrowing a null exception pointer is
    // undefined.
    ASSERT_TRUE(waiting->error);
    try {
        std::rethrow_exception(waiting->error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_FALSE(defaults->object("signalServer.url"));
}
