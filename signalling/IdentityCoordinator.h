#pragma once

#include "core/device/DeviceInfo.h"
#include "core/http/HTTPClient.h"
#include "core/logging/AppLogger.h"
#include "core/state/IdentityState.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/KeptTask.h"
#include "platform/runtime/MainExecutor.h"
#include "platform/runtime/Serial.h"
#include "platform/runtime/Timing.h"
#include "signalling/AccessCodeStore.h"
#include "signalling/ReconnectBackoff.h"
#include "signalling/ServerManager.h"
#include "signalling/SignalSession.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

    using Wait = std::function<awaitable<void>(std::chrono::steady_clock::duration)>;
    using OnDeviceIdObtained = std::function<awaitable<void>()>;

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
        // The wait before each new Device ID request after a failed one, and the jitter of its length.
        Wait wait = runtime::sleepFor;
        ReconnectBackoff::Random random = ReconnectBackoff::uniformRandom();
    };

    // What time it is now, for the spacing of Device ID requests.
    using Clock = std::function<Date()>;

    static constexpr auto applySpacing = std::chrono::seconds(10);
    // The waits before each new read of a stored Access Code that could not be
    // read at start: doubling from a second, a minute in all.
    static constexpr std::array<std::chrono::seconds, 6> rereadWaits{
        std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
        std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(29)};

    explicit IdentityCoordinator(Collaborators collaborators,
                                 Clock clock = [] { return std::chrono::system_clock::now(); });

    // Publishes the device facts and restores the stored identity or obtains a
    // new one. A stored Access Code that the keychain does not give (locked,
    // refused) is replaced for this run only by a new code, which is never
    // stored; the stored one is read again over the following minute and, once
    // read, put back in force unless the code was renewed meanwhile. Never fails.
    awaitable<void> bootstrap();
    // True when the Device ID and the Access Code are both present and not empty.
    awaitable<bool> isReady();
    // Never fail; failures are logged.
    awaitable<void> registerDevice();
    awaitable<void> identifyDevice();
    // Has the server accept a new Access Code. A call while one is in flight
    // gets that rotation's outcome. Fails with IdentityError or the request's error.
    awaitable<void> rotateAccessCode();
    // Asks for a Device ID now when none is in force (at each connect). A
    // request that fails, here or at start, is made again after the next wait
    // of the signalling back-off (never within the spacing of requests) until
    // one succeeds. Never fails.
    awaitable<void> obtainMissingDeviceId();
    // Awaited after a Device ID that a later request of the back-off brought
    // has been published and stored; may be unset.
    awaitable<void> setOnDeviceIdObtained(OnDeviceIdObtained callback);

private:
    // The device facts that bootstrap gathers and a Device ID request carries.
    struct Facts {
        std::string installId;
        std::optional<std::string> macAddress;
        std::string hostName;
        std::string osVersion;
        std::optional<std::string> hardwareModel;
        std::optional<std::string> manufacturer;
        std::string appVersion;
    };
    // What registerDevice and identifyDevice read of IdentityState.
    struct Current {
        std::optional<std::string> deviceId;
        std::optional<std::string> accessCode;
        std::string uuid;
        std::optional<std::string> macAddress;
        std::optional<std::string> hostname;
    };
    struct Rotation;

    Facts gatherFacts();
    awaitable<void> bootstrapBody();
    // True when a new identity was obtained; otherwise another request is scheduled.
    awaitable<bool> applyDeviceId(Facts facts);
    awaitable<bool> requestDeviceId(Facts facts);
    void scheduleDeviceIdRequest();
    awaitable<void> requestAfterWait(std::uint64_t ticket, std::chrono::milliseconds delay);
    void cancelDeviceIdRequest();
    awaitable<void> registerBody();
    awaitable<void> identifyBody();
    awaitable<void> rotateBody();
    // Reads the stored code again until it can be read, then puts it back in force.
    awaitable<void> recoverStoredCode(std::string runOnly);
    // True when `code` is in force (or will be at the next registration); false to try again.
    awaitable<bool> putBack(std::string code, std::string runOnly);
    awaitable<Current> current();
    awaitable<void> onIdentity(std::function<void(IdentityState&)> change);

    runtime::SerialExecutor serial_;
    runtime::MainExecutor main_;
    HTTPClient& http_;
    ServerManager& serverManager_;
    SignalSession& signal_;
    DeviceInfo& deviceInfo_;
    IdentityState& identity_;
    AppLogger& logger_;
    UserDefaults& defaults_;
    AccessCodeStore& accessCodes_;
    Clock clock_;

    bool isApplying_ = false;
    bool isRegistering_ = false;
    bool isIdentifying_ = false;
    std::optional<Date> lastApplyAttempt_;
    // A refused registration is repaired (new Device ID, one more registration)
    // once per connection; a registration that starts a connect's chain resets it.
    bool repairTried_ = false;
    std::shared_ptr<Rotation> rotation_;  // the rotation in flight

    Wait wait_;
    ReconnectBackoff requestBackoff_;
    runtime::KeptTask requestTask_;     // the wait of the pending Device ID request
    std::uint64_t requestTicket_ = 0;   // bumped whenever a pending request is scheduled or cancelled
    OnDeviceIdObtained onDeviceIdObtained_;

    // The code in force while the stored one cannot be read; never stored.
    std::optional<std::string> runOnlyCode_;
    runtime::KeptTask recoveryTask_;
};

}  // namespace korvalinth
