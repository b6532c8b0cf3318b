/*
 * Drives SignalServerSwitch::apply with callbacks that only log their calls, then compares the
 * whole log with the order expected for each server text and room, so an extra, missing or
 * misplaced step fails the case.
 */
#include "app/SignalServerSwitch.h"

#include "platform/runtime/Timing.h"
#include "support/RunOnMain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace korvalinth;
using namespace std::chrono_literals;
using korvalinth::testing::runOnMain;

namespace {

// Each step records itself; ending the session takes a while, as sending
// "bye" and closing the peer connection do.
SignalServerSwitch recordingSwitch(std::vector<std::string>& steps, std::optional<std::string> room) {
    // The callbacks hold `steps` by reference and their coroutines read it through the closures,
    // so both the vector and the returned switch must outlive the run.
    return {
        [&steps](std::optional<boost::urls::url> choice) -> awaitable<void> {
            steps.push_back(choice ? "choose " + std::string(choice->buffer()) : "choose automatic");
            co_return;
        },
        [room] { return room; },
        [&steps](std::string endedRoom) -> awaitable<void> {
            steps.push_back("bye to " + endedRoom);
            // Suspending between the two entries exposes a switch that does not wait for the
            // session to end: "stop" would then land before "session closed".
            co_await runtime::sleepFor(40ms);
            steps.push_back("session closed");
        },
        [&steps]() -> awaitable<void> {
            steps.push_back("stop");
            co_return;
        },
        [&steps]() -> awaitable<void> {
            steps.push_back("start");
            co_return;
        },
    };
}

}  // namespace

TEST(SignalServerSwitchTest, TheChoiceComesFirstAndASessionEndsWithByeBeforeTheRestart) {
    runtime::Runtime rt{2};
    const struct {
        const char* server;
        std::optional<std::string> room;
        // Empty steps mean the text is refused before anything is touched: "example.com" has no
        // scheme, and even with room-3 open no bye is sent. An empty text is valid and arrives as
        // nullopt, logged as "choose automatic".
        std::vector<std::string> steps;
    } cases[] = {
        {"wss://new.example.test/socket", "room-1",
         {"choose wss://new.example.test/socket", "bye to room-1", "session closed", "stop", "start"}},
        {"wss://new.example.test/socket", std::nullopt, {"choose wss://new.example.test/socket", "stop", "start"}},
        {"", "room-2", {"choose automatic", "bye to room-2", "session closed", "stop", "start"}},
        {"", std::nullopt, {"choose automatic", "stop", "start"}},
        {"example.com", "room-3", {}},
        {"ftp://x", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> steps;
        const SignalServerSwitch change = recordingSwitch(steps, c.room);
        runOnMain(rt, [&]() -> awaitable<void> {
            awaitable<void> applied = change.apply(c.server);
            co_await std::move(applied);
        });
        EXPECT_EQ(steps, c.steps) << c.server;
    }
}
