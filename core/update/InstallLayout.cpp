/*
 * Finds the install layout around an executable and changes which version it runs. A staged folder
 * is created among the versions, renamed to its final name by install, and then made current by
 * swapping a symlink. Superseded folders are removed separately, so the previous version remains
 * available until then.
 */
#include "core/update/InstallLayout.h"

#include <stdlib.h>
#include <unistd.h>

namespace korvalinth::update {

namespace fs = std::filesystem;

namespace {
constexpr const char* stagingPrefix = ".staging-";
}

std::optional<InstallLayout> InstallLayout::of(const fs::path& executable, std::string& whyNot) {
    std::error_code error;
    // Resolving links matters: a program started as <root>/current/bin/korvalinth becomes
    // <root>/versions/1.4.2-57/bin/korvalinth, whose parents are then bin, 1.4.2-57, versions and
    // the root.
    const auto program = fs::canonical(executable, error);
    if (error) {
        whyNot = "cannot resolve " + executable.string() + ": " + error.message();
        return std::nullopt;
    }
    const auto bin = program.parent_path();
    const auto version = bin.parent_path();
    const auto versions = version.parent_path();
    const auto root = versions.parent_path();
    if (bin.filename() != "bin" || versions.filename() != "versions" ||
        !fs::is_symlink(root / "current", error)) {
        whyNot = program.string() + " is not in an install layout (<root>/versions/<version>/bin with <root>/current)";
        return std::nullopt;
    }
    if (::access(versions.c_str(), W_OK) != 0 || ::access(root.c_str(), W_OK) != 0) {
        whyNot = "the install layout at " + root.string() + " is not writable";
        return std::nullopt;
    }
    InstallLayout layout;
    layout.root_ = root;
    layout.versionFolder_ = version;
    layout.programInFolder_ = fs::path("bin") / program.filename();
    return layout;
}

std::optional<InstallLayout> InstallLayout::ofRunningProgram(std::string& whyNot) {
    return of("/proc/self/exe", whyNot);
}

fs::path InstallLayout::makeStagingFolder() const {
    std::string pattern = (versionsFolder() / (std::string(stagingPrefix) + "XXXXXX")).string();
    // mkdtemp writes the chosen name into `pattern` itself, which is then returned.
    if (!::mkdtemp(pattern.data())) {
        throw fs::filesystem_error("cannot make a staging folder", versionsFolder(),
                                   std::error_code(errno, std::generic_category()));
    }
    return pattern;
}

void InstallLayout::install(const fs::path& staging, const std::string& folderName) const {
    const auto target = versionsFolder() / folderName;
    // Throws when `current` is missing or dangling, before anything has been moved.
    const auto current = fs::canonical(root_ / "current");
    // A copy of the same version left by an earlier attempt gives way, unless it runs.
    if (fs::exists(target) && target != current && target != versionFolder_) fs::remove_all(target);
    // A target that still exists is the current or the running folder; it is kept, and the staged
    // copy is dropped.
    if (!fs::exists(target)) fs::rename(staging, target);
    else fs::remove_all(staging);
    makeCurrent(target);
}

void InstallLayout::makeCurrent(const fs::path& versionFolder) const {
    const auto link = root_ / ".current.new";
    // A link left by an interrupted switch would make the creation below fail.
    fs::remove(link);
    // The link target is relative, such as versions/1.4.3-58, so it still holds if the root is
    // moved.
    fs::create_directory_symlink(fs::path("versions") / versionFolder.filename(), link);
    fs::rename(link, root_ / "current");
}

void InstallLayout::removeSuperseded() const {
    std::error_code error;
    const auto current = fs::canonical(root_ / "current", error);
    if (error) return;
    for (const auto& entry : fs::directory_iterator(versionsFolder(), error)) {
        const auto path = entry.path();
        // These two differ after an install that has not been relaunched yet; both must stay.
        if (path == current || path == versionFolder_) continue;
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

}  // namespace korvalinth::update
