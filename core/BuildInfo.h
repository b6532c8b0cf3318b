#pragma once

namespace korvalinth {

inline constexpr const char* kBundleIdentifier = "com.korvalinth.native";
inline constexpr const char* kApplicationVersion = KORVALINTH_VERSION;

}  // namespace korvalinth
