/*
 * Hands out the version and build strings that the build defines as macros.
 */
#include "core/BuildInfo.h"

namespace korvalinth {

const char* applicationVersion() noexcept { return KORVALINTH_RELEASE_VERSION; }
const char* buildNumber() noexcept { return KORVALINTH_RELEASE_BUILD; }

}  // namespace korvalinth
