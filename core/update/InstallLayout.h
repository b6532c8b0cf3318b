#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvalinth::update {

// Where an installed host lives, as tools/make-install-layout creates it:
//   <root>/versions/<version>-<build>/bin/korvalinth   one folder per version
//   <root>/versions/<…>/bundle.json                      its version facts
//   <root>/current -> versions/<version>-<build>         the version that runs
//   <root>/korvalinth                                    the launcher, through current
// An install unpacks the new version beside the others, then switches
// `current` in one rename; the version it replaced stays until the new one
// has confirmed its launch.
class InstallLayout {
public:
    // The layout of the program at `executable` (its real path), or nothing
    // with the reason in `whyNot`.
    static std::optional<InstallLayout> of(const std::filesystem::path& executable, std::string& whyNot);
    static std::optional<InstallLayout> ofRunningProgram(std::string& whyNot);

    const std::filesystem::path& root() const noexcept { return root_; }
    // The version folder the program runs from.
    const std::filesystem::path& versionFolder() const noexcept { return versionFolder_; }
    std::filesystem::path versionsFolder() const { return root_ / "versions"; }
    // The program as the next launch runs it: through `current`.
    std::filesystem::path relaunchProgram() const { return root_ / "current" / programInFolder_; }
    // The program in the running version's own folder.
    std::filesystem::path runningProgram() const { return versionFolder_ / programInFolder_; }
    // The layout's stable launcher, which runs whatever version is current.
    std::filesystem::path launcher() const { return root_ / "korvalinth"; }

    // A fresh, empty folder beside the versions for unpacking an update into.
    std::filesystem::path makeStagingFolder() const;
    // Moves a staged version into place as `folderName` and points `current`
    // at it. Throws std::filesystem::filesystem_error.
    void install(const std::filesystem::path& staging, const std::string& folderName) const;
    // Points `current` at a version folder of this layout, in one rename.
    // Throws std::filesystem::filesystem_error.
    void makeCurrent(const std::filesystem::path& versionFolder) const;
    // After a confirmed launch: removes every version but the running one
    // and the current one, and any staging left over.
    void removeSuperseded() const;

private:
    std::filesystem::path root_;
    std::filesystem::path versionFolder_;
    std::filesystem::path programInFolder_;  // "bin/korvalinth"
};

}  // namespace korvalinth::update
