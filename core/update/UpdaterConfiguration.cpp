/*
 * Fills the updater's configuration with the feed address and public key that the build defines as
 * macros.
 */
#include "core/update/AppcastUpdater.h"

namespace korvalinth::update {

UpdaterConfiguration UpdaterConfiguration::builtIn() {
    UpdaterConfiguration configuration;
    configuration.feedUrl = KORVALINTH_UPDATE_FEED_URL;
    configuration.publicKey = KORVALINTH_UPDATE_PUBLIC_KEY;
    return configuration;
}

}  // namespace korvalinth::update
