#pragma once

#include "platform/runtime/Asio.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvalinth::websession {

// The ways a browser sign-in session ends without a callback URL.
class WebAuthError : public std::exception {
public:
    enum class Case { failedToStart, noCallbackURL, canceled };

    explicit WebAuthError(Case c, std::string reason = {}) : case_(c), reason_(std::move(reason)) {}
    Case which() const noexcept { return case_; }
    // The case's name: these errors have no text of their own.
    const char* what() const noexcept override;
    // Why the browser could not be started, for the log; empty when there
    // is nothing to add. It never holds the login address's query.
    const std::string& reason() const noexcept { return reason_; }

private:
    Case case_;
    std::string reason_;
};

// One browser sign-in attempt: shows `url` in the desktop's browser and waits
// for the browser to call the application back on `callbackScheme`. The first
// callback of that scheme ends the wait, whatever it holds: checking it is the
// sign-in's. Callbacks of other schemes are dropped. Without a callback
// the attempt ends as canceled after `timeLimit`. Main thread only; one
// object serves one attempt.
class WebAuthSession {
public:
    virtual ~WebAuthSession() = default;

    virtual awaitable<std::string> authenticate(std::string url, std::string callbackScheme,
                                                std::chrono::seconds timeLimit) = 0;
    // The user gives up: a waiting `authenticate` ends as canceled. Nothing
    // happens when none waits.
    virtual void cancel() = 0;
};

// Makes the session of one attempt (main thread).
using WebAuthSessionFactory = std::function<std::unique_ptr<WebAuthSession>()>;

}  // namespace korvalinth::websession
