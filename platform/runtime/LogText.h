#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvalinth::runtime {

// The most of a string from outside (a peer, a server) that a log line shows.
inline constexpr std::size_t kLogTextBytes = 128;

// `text` as it may stand in a log line: control characters, line separators,
// backslashes and bytes that are not UTF-8 escaped (\n, \u2028, \\, \xff), so
// that it cannot forge a line, and cut on a character boundary to at most
// `maxBytes` bytes, an ellipsis marking the cut.
std::string logText(std::string_view text, std::size_t maxBytes = kLogTextBytes);

// The first line of `text` from outside (a server's error text, a body) as a
// short message: control and bidirectional characters become spaces, bytes
// that are not UTF-8 become U+FFFD, and it is cut on a character boundary to
// at most `maxBytes` bytes; an ellipsis marks a cut or further lines.
std::string firstLineText(std::string_view text, std::size_t maxBytes);

// Lets at most `burst` lines of one kind through per `window`. The last line
// let through says that more are held back, and the first of a later window
// how many were. Safe to use from any thread.
class LogRateLimit {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t defaultBurst = 10;
    static constexpr std::chrono::seconds defaultWindow{60};

    explicit LogRateLimit(std::size_t burst = defaultBurst, std::chrono::seconds window = defaultWindow,
                          Clock clock = &std::chrono::steady_clock::now);

    // The line to log for `line`, a line of `kind` (a fixed name of this
    // kind of line, never text from outside), or nothing when it is held back.
    std::optional<std::string> admit(std::string_view kind, std::string line);
    // Starts afresh for every kind (a new session).
    void reset();

private:
    struct Kind {
        std::chrono::steady_clock::time_point windowStart;
        std::size_t logged = 0;
        std::size_t heldBack = 0;
    };

    std::size_t burst_;
    std::chrono::seconds window_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace korvalinth::runtime
