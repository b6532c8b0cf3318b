// The sign-in callback URL as the desktop's URL handler forwards it.
#include "FuzzInput.h"

#include "account/SignInCallback.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvalinth::parseSignInCallback(korvalinth::fuzz::text(data, size));
    return 0;
}
