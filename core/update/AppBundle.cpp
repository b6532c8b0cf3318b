/*
 * Reads the version and build of an installed copy from its JSON info file, or takes those of the
 * running program from the build facts, so the updater can compare the two.
 */
#include "core/update/AppBundle.h"

#include "core/BuildInfo.h"

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

namespace korvalinth::update {

AppBundle AppBundle::fromInfoFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code error;
    const auto json = boost::json::parse(text.str(), error);
    AppBundle bundle;
    // A file that cannot be opened leaves the text empty, which does not parse, so it ends here
    // too.
    if (error || !json.is_object()) return bundle;
    const auto& object = json.get_object();
    auto textOf = [&](const char* key) -> std::optional<std::string> {
        if (auto* value = object.if_contains(key); value && value->is_string()) {
            return std::string(value->get_string());
        }
        return std::nullopt;
    };
    bundle.version = textOf("version");
    bundle.build = textOf("build");
    return bundle;
}

AppBundle AppBundle::main() {
    return {applicationVersion(), buildNumber()};
}

}  // namespace korvalinth::update
