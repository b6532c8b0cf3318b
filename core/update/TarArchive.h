#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace korvalinth::update {

class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Unpacks a POSIX (ustar) tar archive held in memory into the existing empty
// folder `into`. Only regular files and folders are taken; an entry whose
// path is absolute or climbs out with "..", a link of either kind, any other
// entry type or a damaged header throws ArchiveError (what was written so far
// stays, for the caller to remove with the folder). Files keep their
// owner-executable bit; nothing is made writable by others.
void unpackTar(std::string_view archive, const std::filesystem::path& into);

}  // namespace korvalinth::update
