#pragma once

#include "platform/websession/WebAuthSession.h"

#include <functional>

namespace korvalinth::websession {

// Test double: each attempt asks a script for its outcome, given the login
// URL and the attempt's filter. The script returns the callback URL or throws
// (for example WebAuthError).
class ScriptedWebAuthSession final : public WebAuthSession {
public:
    using Script = std::function<awaitable<std::string>(std::string url, CallbackFilter accept)>;

    explicit ScriptedWebAuthSession(Script script) : script_(std::move(script)) {}

    awaitable<std::string> authenticate(std::string url, std::string, CallbackFilter accept,
                                        std::chrono::seconds) override {
        co_return co_await script_(std::move(url), std::move(accept));
    }

private:
    Script script_;
};

}  // namespace korvalinth::websession
