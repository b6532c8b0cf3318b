#include "platform/websession/BrowserWebAuthSession.h"

#include "platform/runtime/EventStream.h"
#include "platform/runtime/Timing.h"

#include <cctype>
#include <variant>

namespace korvalinth::websession {

// How the attempt ends: the callback URL, or the error it ends with. Only the
// first ending counts. Main thread.
struct BrowserWebAuthSession::Attempt {
    using Ending = std::variant<std::string, WebAuthError>;

    runtime::EventStream<Ending> endings;
    bool ended = false;

    bool end(Ending ending) {
        if (ended) return false;
        ended = true;
        endings.push(std::move(ending));
        return true;
    }
};

namespace {

bool hasScheme(std::string_view url, std::string_view scheme) {
    if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
            return false;
    }
    return true;
}

// However the wait ends, the attempt takes nothing more: its receiver goes,
// so a later callback is dropped.
struct AttemptGuard {
    CallbackServer& server;
    std::uint64_t receiverId;
    bool& ended;
    ~AttemptGuard() {
        server.clearReceiver(receiverId);
        ended = true;
    }
};

}  // namespace

awaitable<std::string> BrowserWebAuthSession::authenticate(std::string url, std::string callbackScheme,
                                                           std::chrono::seconds timeLimit) {
    if (!callbacks_.isListening())
        throw WebAuthError(WebAuthError::Case::failedToStart, "the sign-in callback socket is not listening");

    auto attempt = std::make_shared<Attempt>();
    attempt_ = attempt;
    AttemptGuard guard{callbacks_,
                       callbacks_.setReceiver([attempt, callbackScheme](const std::string& callback) {
                           return !attempt->ended && hasScheme(callback, callbackScheme) && attempt->end(callback);
                       }),
                       attempt->ended};

    auto main = co_await asio::this_coro::executor;
    opener_.open(url, [weak = std::weak_ptr<Attempt>(attempt), main](std::string reason) {
        asio::post(main, [weak, reason = std::move(reason)]() mutable {
            if (auto failed = weak.lock()) failed->end(WebAuthError(WebAuthError::Case::failedToStart, std::move(reason)));
        });
    });

    std::optional<Attempt::Ending> ending;
    auto next = [attempt] { return attempt->endings.next(); };  // named: see runtime/Serial.h
    try {
        ending = co_await runtime::withTimeout(timeLimit, std::move(next));
    } catch (const runtime::TimeoutError&) {
        throw WebAuthError(WebAuthError::Case::canceled);
    }
    if (!ending) throw WebAuthError(WebAuthError::Case::noCallbackURL);
    if (auto* error = std::get_if<WebAuthError>(&*ending)) throw *error;
    co_return std::get<std::string>(std::move(*ending));
}

void BrowserWebAuthSession::cancel() {
    if (attempt_) attempt_->end(WebAuthError(WebAuthError::Case::canceled));
}

}  // namespace korvalinth::websession
