#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// File-system steps of a transfer: where received files go, the part
// file that a receive writes, the move into a free name, and file handles.
namespace korvalinth::session::TransferFiles {

// The user's Downloads folder by the rule of `xdg-user-dir DOWNLOAD`:
// XDG_DOWNLOAD_DIR in $XDG_CONFIG_HOME/user-dirs.dirs (~/.config when unset),
// else ~/Downloads. Nothing when no home folder is known.
std::optional<std::filesystem::path> xdgDownloadsFolder();

// An open file descriptor, closed on destruction.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    ~FileHandle() { close(); }

    explicit operator bool() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    void close() noexcept;

    // Writes all of `bytes`; the error's text on failure.
    std::optional<std::string> writeAll(std::string_view bytes) const;
    // Reads up to `count` bytes (fewer only at the end of the file); nothing on
    // a read error.
    std::optional<std::string> readUpTo(std::size_t count) const;

private:
    int fd_ = -1;
};

FileHandle openForReading(const std::filesystem::path& path);

// The part file's name: "." + name + "." + the id (filtered like a name and
// bounded so the whole stays within the 255-byte name limit) + ".part".
std::string partFileName(std::string_view safeName, std::string_view id);

// Removes from `folder` the part files that receives of an earlier run left
// behind (a crash, a power cut): hidden regular files named "." + name + "." +
// a transfer id in UUID form + ".part", last modified before `startedAt`.
// Nothing else is touched. Returns the names removed.
std::vector<std::string> removeStalePartFiles(const std::filesystem::path& folder,
                                              std::chrono::system_clock::time_point startedAt);

// Creates the part file anew: a stale file or link of that name is removed
// first, and the new file is created exclusively without following links.
FileHandle createPartFile(const std::filesystem::path& path);

// "name", then "base (1).ext", "base (2).ext", ... for n = 0, 1, 2, ...
std::string freeNameCandidate(std::string_view name, int n);

// The largest n that `moveToFreeName` tries.
inline constexpr int maxNameSuffix = 10000;

struct MoveResult {
    std::optional<std::string> savedName;  // set when moved
    std::string error;                     // the platform's text otherwise
};

// Moves `from` to the first free name for `name` in `folder`. An existing
// file is never replaced, even one created while the move runs.
MoveResult moveToFreeName(const std::filesystem::path& from, const std::filesystem::path& folder,
                          std::string_view name);

// Keeps a verified part file that could not be moved to its name: it goes to
// the same name ending in ".verified" in place of ".part", which the start-up
// removal of part files leaves alone. Returns the name the data is under now
// (still the part file's when even that move fails).
std::string keepVerifiedPartFile(const std::filesystem::path& partFile);

}  // namespace korvalinth::session::TransferFiles
