#include "account/TokenStore.h"

#include "core/BuildInfo.h"
#include "core/json/JsonRecord.h"

namespace korvalinth {

using keychain::KeychainStatus;

// The keychain and the logger are held by reference and must outlive the store.
TokenStore::TokenStore(keychain::Keychain& keychain, std::string service, std::string account, AppLogger& logger)
    : keychain_(keychain), service_(std::move(service)), account_(std::move(account)), logger_(logger) {}

std::string TokenStore::defaultService() { return std::string(kBundleIdentifier) + ".auth"; }

awaitable<std::optional<AuthTokenBundle>> TokenStore::load() {
    if (memoryOnly_) co_return memoryOnly_;
    if (removalPending_) {
        auto status = co_await keychain_.remove(service_, account_);
        // An item that is already gone counts as deleted; any other failure hides it from the
        // caller and leaves the removal pending.
        if (status != KeychainStatus::success && status != KeychainStatus::itemNotFound) co_return std::nullopt;
        removalPending_ = false;
    }
    auto read = co_await keychain_.read(service_, account_);
    if (read.status != KeychainStatus::success) co_return std::nullopt;
    try {
        co_return AuthTokenBundle::decodeFromKeychain(read.data);
    } catch (const json::DecodeError&) {
        co_return std::nullopt;
    }
}

awaitable<void> TokenStore::save(AuthTokenBundle bundle) {
    const auto removals = removalsAsked_;
    auto status = co_await keychain_.write(service_, account_, bundle.encodeForKeychain());
    // A deletion asked for while the write was under way wins: the keychain
    // runs it after the write, and nothing of this bundle stays here.
    if (removals != removalsAsked_) co_return;
    if (status == KeychainStatus::success) {
        memoryOnly_.reset();
        removalPending_ = false;
        refusedLogged_ = false;
        co_return;
    }
    // The console has already replaced the refresh token: the new bundle is
    // the only one that still works, so it is kept for this run and the
    // keychain is asked again at the next save.
    if (status == KeychainStatus::unavailable && !unavailableLogged_) {
        logger_.error("keychain unavailable: the sign-in is kept for this run only", AppLogger::Category::signal);
        unavailableLogged_ = true;
    } else if (status != KeychainStatus::unavailable && !refusedLogged_) {
        logger_.error("keychain refused the sign-in: it is kept for this run and saved again at the next refresh",
                      AppLogger::Category::signal);
        refusedLogged_ = true;
    }
    memoryOnly_ = std::move(bundle);
}

awaitable<void> TokenStore::remove() {
    ++removalsAsked_;
    memoryOnly_.reset();
    auto status = co_await keychain_.remove(service_, account_);
    removalPending_ = status != KeychainStatus::success && status != KeychainStatus::itemNotFound;
}

}  // namespace korvalinth
