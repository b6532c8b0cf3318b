#pragma once

#include "account/AuthTokenBundle.h"
#include "core/logging/AppLogger.h"
#include "platform/keychain/Keychain.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvalinth {

// The one copy of the token bundle that survives a restart: a keychain item
// holding the bundle's keychain form. It reports no failure: an unreadable
// item reads as no bundle. Used only from the sign-in service's executor.
//
// Where no keychain service answers, or the keychain refuses a write (locked,
// denied), the bundle is kept in memory for this run (one error in the log
// says so) and every later save tries the keychain again. A deletion that
// fails leaves the item unreadable through this store until the next save, so
// a cleared session never comes back from the keychain. A deletion asked for
// while a save is under way wins over that save, whenever the save's answer
// comes (a keychain that timed out may still be writing).
class TokenStore {
public:
    TokenStore(keychain::Keychain& keychain, std::string service, std::string account, AppLogger& logger);

    // The application's identifier followed by ".auth".
    static std::string defaultService();
    static constexpr const char* defaultAccount = "tokenBundle";

    awaitable<std::optional<AuthTokenBundle>> load();
    awaitable<void> save(AuthTokenBundle bundle);
    awaitable<void> remove();

    const std::string& service() const noexcept { return service_; }
    const std::string& account() const noexcept { return account_; }

private:
    keychain::Keychain& keychain_;
    std::string service_;
    std::string account_;
    AppLogger& logger_;
    std::optional<AuthTokenBundle> memoryOnly_;
    bool unavailableLogged_ = false;
    bool refusedLogged_ = false;  // until a write succeeds again
    bool removalPending_ = false;
    std::uint64_t removalsAsked_ = 0;
};

}  // namespace korvalinth
