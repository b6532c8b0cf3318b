#pragma once

#include "core/device/DeviceInfo.h"
#include "core/http/HTTPClient.h"
#include "core/logging/AppLogger.h"
#include "core/state/IdentityState.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/MainExecutor.h"
#include "platform/runtime/Serial.h"
#include "signalling/AccessCodeStore.h"
#include "signalling/ServerManager.h"
#include "signalling/SignalSession.h"

#include <stdexcept>
#include <string>

namespace korvalinth {

// The host's identity towards the signalling server: the Device ID the server
// assigns (kept under the user-defaults key "deviceId") and the Access Code the
// host draws itself (kept in the keychain). It registers and identifies the
// device after each connect and repairs an identity the server rejects.
// A serialized object.
class IdentityCoordinator {
public:
    class IdentityError : public std::runtime_error {
    public:
        enum class Kind { updateFailed, notReady };
        static IdentityError updateFailed(std::string message);
        static IdentityError notReady();
        Kind kind() const noexcept { return kind_; }

    private:
        IdentityError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
        Kind kind_;
    };

    struct Collaborators {
        asio::any_io_executor pool;
        runtime::MainExecutor main;
        HTTPClient& http;
        ServerManager& serverManager;
        SignalSession& signal;
        DeviceInfo& deviceInfo;
        IdentityState& identity;
        AppLogger& logger;
        UserDefaults& defaults;
        AccessCodeStore& accessCodes;
    };

    explicit IdentityCoordinator(Collaborators collaborators);

    // Publishes the device facts and restores the stored identity or obtains a new one. Never fails.
    awaitable<void> bootstrap();
    // True when the Device ID and the Access Code are both present and not empty.
    awaitable<bool> isReady();
    // Never fail; failures are logged.
    awaitable<void> registerDevice();
    awaitable<void> identifyDevice();
    // Has the server accept a new Access Code. A call while one is in flight
    // gets that rotation's outcome. Fails with IdentityError or the request's error.
    awaitable<void> rotateAccessCode();
};

}  // namespace korvalinth
