#pragma once

namespace korvalinth {

inline constexpr const char* kBundleIdentifier = "com.korvalinth.native";
inline constexpr const char* kApplicationVersion = KORVALINTH_VERSION;
// The running platform's name, as it goes on the wire.
inline constexpr const char* kPlatformName = "linux";

}  // namespace korvalinth
