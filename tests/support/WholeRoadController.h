#pragma once

// Runs tests/e2e/whole-road-controller.mjs (headless Chromium on the browser
// controller page of the local signalling server) for a test: its event lines
// are collected on the main thread, commands go one JSON line each. Waits pump
// Qt's event loop, so host work on the main executor goes on meanwhile.

#include "support/ChildProcess.h"
#include "support/RunOnMain.h"

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvalinth::testing {

class WholeRoadController {
public:
    using Event = boost::json::object;

    // `options`: "url" of the controller page, "deviceId" and "accessCode" to
    // link with at once (optional), "limitMs".
    WholeRoadController(runtime::Runtime& runtime, const boost::json::object& options)
        : process_(std::make_shared<ChildProcess>(std::vector<std::string>{
              "node", KORVALINTH_SOURCE_DIR "/tests/e2e/whole-road-controller.mjs", boost::json::serialize(options)})),
          events_(std::make_shared<std::vector<Event>>()) {
        // The reader keeps the process (and its line stream) alive until the stream ends.
        auto events = events_;
        auto process = process_;
        reader_ = spawnNow(runtime.main(), [events, process]() -> awaitable<void> {
            while (auto line = co_await process->lines().next()) {
                boost::system::error_code error;
                auto value = boost::json::parse(*line, error);
                if (!error && value.is_object()) events->push_back(value.as_object());
            }
        });
    }

    ~WholeRoadController() {
        process_->writeLine(R"({"cmd":"quit"})");
        pumpUntil([this] { return reader_->done; }, std::chrono::seconds(10));
    }

    WholeRoadController(const WholeRoadController&) = delete;
    WholeRoadController& operator=(const WholeRoadController&) = delete;

    // The first event from index `from` on that is named `name` and satisfies
    // `match`; nothing after `limit`.
    std::optional<Event> waitFor(const std::string& name, std::chrono::milliseconds limit, std::size_t from = 0,
                                 const std::function<bool(const Event&)>& match = {}) {
        std::optional<Event> found;
        pumpUntil(
            [&] {
                for (std::size_t i = from; i < events_->size(); ++i) {
                    const auto& event = (*events_)[i];
                    const auto* named = event.if_contains("event");
                    if (named && *named == name.c_str() && (!match || match(event))) {
                        found = event;
                        return true;
                    }
                }
                return reader_->done;
            },
            limit);
        return found;
    }

    // Sends `command` and waits for its "done" event; nothing after `limit`.
    std::optional<Event> command(const boost::json::object& command,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto from = events_->size();
        process_->writeLine(boost::json::serialize(command));
        return waitFor("done", limit, from, [&](const Event& e) { return e.at("cmd") == command.at("cmd"); });
    }

    const std::vector<Event>& events() const { return *events_; }

private:
    std::shared_ptr<ChildProcess> process_;
    std::shared_ptr<std::vector<Event>> events_;
    std::shared_ptr<Outcome<void>> reader_;
};

}  // namespace korvalinth::testing
