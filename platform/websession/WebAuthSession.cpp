/*
 * Turns a sign-in error's case into a fixed literal, so what() needs no memory and cannot throw.
 */
#include "platform/websession/WebAuthSession.h"

namespace korvalinth::websession {

const char* WebAuthError::what() const noexcept {
    switch (case_) {
        case Case::failedToStart:
            return "failedToStart";
        case Case::noCallbackURL:
            return "noCallbackURL";
        case Case::canceled:
            return "canceled";
    }
    return "canceled";
}

}  // namespace korvalinth::websession
