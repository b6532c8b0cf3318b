#pragma once

#include "platform/websession/CallbackServer.h"
#include "platform/websession/UrlOpener.h"
#include "platform/websession/WebAuthSession.h"

#include <memory>

namespace korvalinth::websession {

// The Linux browser sign-in session: the login page opens in the desktop's
// browser and the callback comes back through the host's callback socket.
// The first of these ends the attempt: the callback, the browser failing to
// start, `cancel`, or the time limit. Main thread.
class BrowserWebAuthSession final : public WebAuthSession {
public:
    BrowserWebAuthSession(UrlOpener& opener, CallbackServer& callbacks) : opener_(opener), callbacks_(callbacks) {}

    awaitable<std::string> authenticate(std::string url, std::string callbackScheme,
                                        std::chrono::seconds timeLimit) override;
    void cancel() override;

private:
    struct Attempt;

    UrlOpener& opener_;
    CallbackServer& callbacks_;
    std::shared_ptr<Attempt> attempt_;
};

}  // namespace korvalinth::websession
