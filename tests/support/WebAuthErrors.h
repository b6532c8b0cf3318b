#pragma once

// What a browser sign-in attempt ended with, for tests that check its case.

#include "platform/websession/WebAuthSession.h"

#include <exception>
#include <optional>

namespace korvalinth::testing {

// The WebAuthError held by `error`; nothing when it holds none or another error.
inline std::optional<websession::WebAuthError> webAuthErrorIn(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const websession::WebAuthError& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace korvalinth::testing
