// The update feed as the download gives it: any bytes read as XML. An item
// read at all has a numeric version and build and an https archive of a
// positive length; anything else is skipped, and only XML that is not
// well-formed throws.
#include "FuzzInput.h"

#include "core/update/Appcast.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string>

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
        // A URL's scheme is read without regard to case: "HTTPS://" is https too.
        std::string scheme = item.url.substr(0, 8);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        if (scheme != "https://" || item.length == 0) std::abort();
    }
    return 0;
}
