#include "platform/websession/BrowserWebAuthSession.h"

#include "platform/runtime/EventStream.h"
#include "platform/runtime/Timing.h"

#include <cctype>
#include <memory>

namespace korvalinth::websession {
namespace {

bool hasScheme(std::string_view url, std::string_view scheme) {
    if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
            return false;
    }
    return true;
}

// Removes the attempt's receiver however the wait ends.
struct ReceiverGuard {
    CallbackServer& server;
    std::uint64_t id;
    ~ReceiverGuard() { server.clearReceiver(id); }
};

}  // namespace

awaitable<std::string> BrowserWebAuthSession::authenticate(std::string url, std::string callbackScheme,
                                                           CallbackFilter accept, std::chrono::seconds timeLimit) {
    if (!callbacks_.isListening()) throw WebAuthError(WebAuthError::Case::failedToStart);

    runtime::EventStream<std::string> arrived;
    auto taken = std::make_shared<bool>(false);
    ReceiverGuard guard{callbacks_, callbacks_.setReceiver([arrived, taken, callbackScheme,
                                                            accept](const std::string& callback) {
                            if (*taken || !hasScheme(callback, callbackScheme) || !accept(callback)) return false;
                            *taken = true;
                            arrived.push(callback);
                            return true;
                        })};

    if (!opener_.open(url)) throw WebAuthError(WebAuthError::Case::failedToStart);

    std::optional<std::string> callback;
    auto next = [arrived] { return arrived.next(); };  // named: see runtime/Serial.h
    try {
        callback = co_await runtime::withTimeout(timeLimit, std::move(next));
    } catch (const runtime::TimeoutError&) {
        throw WebAuthError(WebAuthError::Case::canceled);
    }
    if (!callback) throw WebAuthError(WebAuthError::Case::noCallbackURL);
    co_return std::move(*callback);
}

}  // namespace korvalinth::websession
