#pragma once

#include "core/logging/AppLogger.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keychain/Keychain.h"

#include <functional>
#include <optional>
#include <string>

namespace korvalinth {

// The Access Code's home: one keychain item of the application, whose secret
// is the code's text. A code that an earlier version kept in the clear under
// the user-defaults key "accessCode" is moved into the item the first time it
// is read. When the code last changed is kept in the user defaults
// ("accessCodeChangedAt"), so that its rotation counts from then across restarts.
class AccessCodeStore {
public:
    using Clock = std::function<Date()>;

    static constexpr const char* legacyKey = "accessCode";
    static constexpr const char* changedAtKey = "accessCodeChangedAt";
    static constexpr const char* account = "accessCode";
    // The application's identifier followed by ".identity".
    static std::string service();

    // What a read finds: the stored code, no stored code, or a keychain that
    // did not answer (locked, refused, gone), which says nothing of the code.
    struct Loaded {
        enum class Outcome { found, absent, unreadable };
        Outcome outcome = Outcome::absent;
        std::string code;  // when found
        bool operator==(const Loaded&) const = default;
    };

    AccessCodeStore(keychain::Keychain& keychain, UserDefaults& defaults, AppLogger& logger,
                    Clock clock = [] { return std::chrono::system_clock::now(); });

    awaitable<Loaded> load();
    // A new code: its change time is recorded; a failed write is logged, and
    // the code stays in force for the running session.
    awaitable<bool> save(std::string code);
    // When the code last changed, or none when no change was recorded.
    std::optional<Date> changedAt() const;

private:
    awaitable<bool> write(std::string code);

    keychain::Keychain& keychain_;
    UserDefaults& defaults_;
    AppLogger& logger_;
    Clock clock_;
};

}  // namespace korvalinth
