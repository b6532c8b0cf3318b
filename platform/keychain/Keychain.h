#pragma once

#include "platform/runtime/Asio.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvalinth::keychain {

// The outcome of one keychain operation.
enum class KeychainStatus {
    success,
    itemNotFound,  // the keychain is open and holds no such item
    unavailable,  // no keychain service answers (no Secret Service on the bus)
    failed,       // the service answered with another error (locked, denied, ...)
};

struct KeychainRead {
    KeychainStatus status = KeychainStatus::failed;
    std::string data;  // the item's secret when status is success
};

// Generic-password items identified by a service and an account text.
// Callable from any executor; the caller resumes on its own.
class Keychain {
public:
    virtual ~Keychain() = default;

    virtual awaitable<KeychainRead> read(std::string service, std::string account) = 0;
    // Creates the item or replaces its secret.
    virtual awaitable<KeychainStatus> write(std::string service, std::string account, std::string data) = 0;
    virtual awaitable<KeychainStatus> remove(std::string service, std::string account) = 0;
};

// Test double: items in memory, with a switch that makes every operation fail
// the way a missing or refusing keychain service would.
class MemoryKeychain final : public Keychain {
public:
    awaitable<KeychainRead> read(std::string service, std::string account) override;
    awaitable<KeychainStatus> write(std::string service, std::string account, std::string data) override;
    awaitable<KeychainStatus> remove(std::string service, std::string account) override;

    // Every later operation answers with `status` (success restores normal work).
    void failWith(KeychainStatus status);
    // Only deletions answer with `status`.
    void failRemovalsWith(KeychainStatus status);
    // Only reads answer with `status`, as when a read's answer does not come in time.
    void failReadsWith(KeychainStatus status);

    std::optional<std::string> item(const std::string& service, const std::string& account) const;
    void setItem(const std::string& service, const std::string& account, std::string data);
    int writes() const;

private:
    using Key = std::pair<std::string, std::string>;
    mutable std::mutex mutex_;
    std::map<Key, std::string> items_;
    KeychainStatus failure_ = KeychainStatus::success;
    KeychainStatus removalFailure_ = KeychainStatus::success;
    KeychainStatus readFailure_ = KeychainStatus::success;
    int writes_ = 0;
};

}  // namespace korvalinth::keychain
