#include "signalling/AccessCodeStore.h"

#include "core/BuildInfo.h"

namespace korvalinth {

using keychain::KeychainStatus;

std::string AccessCodeStore::service() { return std::string(kBundleIdentifier) + ".identity"; }

AccessCodeStore::AccessCodeStore(keychain::Keychain& keychain, UserDefaults& defaults, AppLogger& logger)
    : keychain_(keychain), defaults_(defaults), logger_(logger) {}

awaitable<AccessCodeStore::Loaded> AccessCodeStore::load() {
    auto stored = co_await keychain_.read(service(), account);
    if (stored.status == KeychainStatus::success) co_return Loaded{Loaded::Outcome::found, std::move(stored.data)};

    auto legacy = defaults_.string(legacyKey);
    if (!legacy) {
        co_return Loaded{stored.status == KeychainStatus::itemNotFound ? Loaded::Outcome::absent
                                                                       : Loaded::Outcome::unreadable,
                         {}};
    }
    // The clear-text copy goes only once the keychain holds the code.
    if (co_await save(*legacy)) defaults_.remove(legacyKey);
    co_return Loaded{Loaded::Outcome::found, std::move(*legacy)};
}

awaitable<bool> AccessCodeStore::save(std::string code) {
    auto status = co_await keychain_.write(service(), account, std::move(code));
    if (status == KeychainStatus::success) co_return true;
    logger_.warning("Access Code not stored in the keychain", AppLogger::Category::signal);
    co_return false;
}

}  // namespace korvalinth
