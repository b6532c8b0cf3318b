#pragma once

#include "platform/keychain/Keychain.h"
#include "platform/runtime/MainExecutor.h"

namespace korvalinth::keychain {

// Items in the desktop's Secret Service (gnome-keyring, KWallet) through
// QtKeychain, never with its plain-file fallback. QtKeychain's jobs run on the
// main thread, so every operation hops there and back. Its jobs run one at a
// time in the order they were started, a job whose answer came too late here
// included: a deletion asked for after a write that timed out runs after it.
class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(runtime::MainExecutor main) : main_(main) {}

    awaitable<KeychainRead> read(std::string service, std::string account) override;
    awaitable<KeychainStatus> write(std::string service, std::string account, std::string data) override;
    awaitable<KeychainStatus> remove(std::string service, std::string account) override;

private:
    runtime::MainExecutor main_;
};

}  // namespace korvalinth::keychain
