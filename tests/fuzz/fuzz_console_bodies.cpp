// The console's answers as the sign-in reads them (every response record),
// and the token bundle as the keychain hands it back: a bundle read is
// written again and must read back the same.
#include "FuzzInput.h"

#include "account/AuthTokenBundle.h"
#include "account/ConsoleModels.h"
#include "core/json/JsonRecord.h"

#include <cstdlib>

using namespace korvalinth;

template <class F>
void strictly(F read) {
    try {
        read();
    } catch (const json::DecodeError&) {
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = fuzz::text(data, size);
    strictly([&] { decodeConsoleResponse<DeviceStartResponse>(bytes); });
    strictly([&] { decodeConsoleResponse<TokenResponse>(bytes); });
    strictly([&] { decodeConsoleResponse<MeResponse>(bytes); });
    strictly([&] { decodeConsoleResponse<AuthErrorResponse>(bytes); });
    strictly([&] {
        auto bundle = AuthTokenBundle::decodeFromKeychain(bytes);
        if (AuthTokenBundle::decodeFromKeychain(bundle.encodeForKeychain()) != bundle) std::abort();
    });
    return 0;
}
