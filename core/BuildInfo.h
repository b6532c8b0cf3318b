#pragma once

namespace korvalinth {

inline constexpr const char* kBundleIdentifier = "com.korvalinth.native";
inline constexpr const char* kApplicationVersion = KORVALINTH_VERSION;
// The build number of this version, raised with each release build.
inline constexpr const char* kBuildNumber = "1";

}  // namespace korvalinth
