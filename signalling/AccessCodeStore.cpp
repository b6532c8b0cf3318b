#include "signalling/AccessCodeStore.h"

#include "core/BuildInfo.h"

namespace korvalinth {

using keychain::KeychainStatus;

std::string AccessCodeStore::service() { return std::string(kBundleIdentifier) + ".identity"; }

AccessCodeStore::AccessCodeStore(keychain::Keychain& keychain, UserDefaults& defaults, AppLogger& logger, Clock clock)
    : keychain_(keychain), defaults_(defaults), logger_(logger), clock_(std::move(clock)) {}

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
    if (co_await write(*legacy)) defaults_.remove(legacyKey);
    co_return Loaded{Loaded::Outcome::found, std::move(*legacy)};
}

awaitable<bool> AccessCodeStore::save(std::string code) {
    defaults_.set(changedAtKey, DefaultsValue{clock_()});
    co_return co_await write(std::move(code));
}

std::optional<Date> AccessCodeStore::changedAt() const {
    const auto stored = defaults_.object(changedAtKey);
    if (!stored) return std::nullopt;
    if (const Date* date = stored->as<Date>()) return *date;
    return std::nullopt;
}

awaitable<bool> AccessCodeStore::write(std::string code) {
    auto status = co_await keychain_.write(service(), account, std::move(code));
    if (status == KeychainStatus::success) co_return true;
    logger_.warning("Access Code not stored in the keychain", AppLogger::Category::signal);
    co_return false;
}

}  // namespace korvalinth
