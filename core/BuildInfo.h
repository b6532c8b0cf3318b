#pragma once

namespace korvalinth {

inline constexpr const char* kBundleIdentifier = "com.korvalinth.native";

// The release this program was built as: CMake's KORVALINTH_RELEASE_VERSION
// and KORVALINTH_RELEASE_BUILD, which tools/make-release sets. A developer
// build says so: "0.1.0-dev", build "0".
const char* applicationVersion() noexcept;
const char* buildNumber() noexcept;

}  // namespace korvalinth
