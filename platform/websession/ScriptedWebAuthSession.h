#pragma once

#include "platform/websession/WebAuthSession.h"

#include <functional>

namespace korvalinth::websession {

// Test double: each attempt asks a script for its outcome, given the login
// URL. The script returns the callback URL or throws
// (for example WebAuthError). `cancel` runs the given hook, which is the
// script's to turn into its outcome.
class ScriptedWebAuthSession final : public WebAuthSession {
public:
    using Script = std::function<awaitable<std::string>(std::string url)>;

    explicit ScriptedWebAuthSession(Script script, std::function<void()> onCancel = {})
        : script_(std::move(script)), onCancel_(std::move(onCancel)) {}

    awaitable<std::string> authenticate(std::string url, std::string, std::chrono::seconds) override {
        co_return co_await script_(std::move(url));
    }

    void cancel() override {
        if (onCancel_) onCancel_();
    }

private:
    Script script_;
    std::function<void()> onCancel_;
};

}  // namespace korvalinth::websession
