// The update feed as the download gives it: any bytes read as XML. An item
// read at all has a numeric version and build and an https archive of a
// positive length; anything else is skipped, and only XML that is not
// well-formed throws.
#include "FuzzInput.h"

#include "core/update/Appcast.h"

#include <cstdlib>
#include <stdexcept>

using namespace korvalinth::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Appcast appcast;
    try {
        appcast = parseAppcast(korvalinth::fuzz::text(data, size));
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const auto& item : appcast.items) {
        if (item.version.empty() || item.build.empty() || item.displayVersion.empty()) std::abort();
        if (!item.url.starts_with("https://") || item.length == 0) std::abort();
    }
    return 0;
}
