/*
 * Keeps secrets in a map and answers each operation from it, unless a failure set beforehand takes
 * its place. One mutex guards the items, the failures and the write count. The coroutines never
 * suspend while holding it, as their bodies contain no co_await.
 */
#include "platform/keychain/Keychain.h"

namespace korvalinth::keychain {

awaitable<KeychainRead> MemoryKeychain::read(std::string service, std::string account) {
    std::lock_guard lock(mutex_);
    // The general failure wins over the read failure, and both come before the lookup, so even a
    // missing item reports them.
    if (failure_ != KeychainStatus::success) co_return KeychainRead{failure_, {}};
    if (readFailure_ != KeychainStatus::success) co_return KeychainRead{readFailure_, {}};
    auto found = items_.find({service, account});
    if (found == items_.end()) co_return KeychainRead{KeychainStatus::itemNotFound, {}};
    co_return KeychainRead{KeychainStatus::success, found->second};
}

awaitable<KeychainStatus> MemoryKeychain::write(std::string service, std::string account, std::string data) {
    std::lock_guard lock(mutex_);
    // A failed write leaves the old secret and the write count untouched.
    if (failure_ != KeychainStatus::success) co_return failure_;
    items_[{std::move(service), std::move(account)}] = std::move(data);
    ++writes_;
    co_return KeychainStatus::success;
}

awaitable<KeychainStatus> MemoryKeychain::remove(std::string service, std::string account) {
    std::lock_guard lock(mutex_);
    if (failure_ != KeychainStatus::success) co_return failure_;
    if (removalFailure_ != KeychainStatus::success) co_return removalFailure_;
    // Removing the same item twice gives success, then itemNotFound.
    if (items_.erase({service, account}) == 0) co_return KeychainStatus::itemNotFound;
    co_return KeychainStatus::success;
}

void MemoryKeychain::failWith(KeychainStatus status) {
    std::lock_guard lock(mutex_);
    // The read and removal failures are separate fields: setting success here does not clear them.
    failure_ = status;
}

void MemoryKeychain::failReadsWith(KeychainStatus status) {
    std::lock_guard lock(mutex_);
    readFailure_ = status;
}

void MemoryKeychain::failRemovalsWith(KeychainStatus status) {
    std::lock_guard lock(mutex_);
    removalFailure_ = status;
}

// Looks past the failure settings, so the stored state can be checked while operations are
// failing.
std::optional<std::string> MemoryKeychain::item(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto found = items_.find({service, account});
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

void MemoryKeychain::setItem(const std::string& service, const std::string& account, std::string data) {
    std::lock_guard lock(mutex_);
    // Stores directly: no failure applies and writes() does not grow.
    items_[{service, account}] = std::move(data);
}

int MemoryKeychain::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace korvalinth::keychain
