#pragma once

#include "account/AuthService.h"
#include "signalling/SignalSession.h"

namespace korvalinth {

// The sign-in service as the signalling session's token source.
class AuthTokenSource : public TokenSource {
public:
    explicit AuthTokenSource(AuthService& auth) : auth_(auth) {}

    awaitable<std::optional<std::string>> accessToken() override { return auth_.accessToken(); }
    awaitable<void> forceRefresh() override { co_await auth_.validBundle(true); }

private:
    AuthService& auth_;
};

}  // namespace korvalinth
