#pragma once

// A host access token as the local console issues it (HS256, "sub" user-1,
// valid for ten minutes), for tests that connect to the local signalling
// server as a host.

#include <string>

namespace korvalinth::testing {

std::string hostToken(const std::string& secret = "korvalinth-local-secret");

}  // namespace korvalinth::testing
