/*
 * Stores a completed sign-in with the phase last, so listeners on `phase` find the user and device
 * id already set.
 */
#include "core/state/AuthState.h"

namespace korvalinth {

void AuthState::apply(const std::optional<AuthUser>& user, const std::string& deviceId) {
    setUser(user);
    setDeviceId(deviceId);
    setLoginError(std::nullopt);
    setPhase(Phase::loggedIn);
}

}  // namespace korvalinth
