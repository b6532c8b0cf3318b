#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvalinth::update {

// The version facts of an installed copy of the host. An installed version
// folder carries them in its "bundle.json": {"version": "1.4.2", "build": "57"}.
struct AppBundle {
    static constexpr const char* infoFileName = "bundle.json";

    std::optional<std::string> version;  // the display version, "1.4.2"
    std::optional<std::string> build;    // "57"

    // The facts of an info file; a value that is not a text is absent, and so
    // is everything when the file cannot be read.
    static AppBundle fromInfoFile(const std::filesystem::path& file);
    // The running host: the release it was built as (core/BuildInfo.h).
    static AppBundle main();
};

}  // namespace korvalinth::update
