#pragma once

namespace korvalinth::platform {

// The running platform's name, in the form the host reports its platform
// elsewhere ("macOS" there, "Linux" here).
inline constexpr const char* kPlatformName = "Linux";

// The platform in the lower-case form of a process platform ("darwin" there);
// also the platform a diagnostics report names.
inline constexpr const char* kPlatformId = "linux";

}  // namespace korvalinth::platform
