/*
 * Carries a received file from a hidden part file to its final name, and finds the Downloads
 * folder to put it in. A receive creates its part file, writes through the FileHandle, and then
 * moves the result into the first free name; data that cannot be moved can be kept under a
 * ".verified" name. Both moves go through renameNoReplace, so an existing file stays as it is.
 * Failures come back as values: an empty optional, an error text or a handle that tests false.
 */
#include "session/filetransfer/TransferFiles.h"

#include "platform/device/HomeFolder.h"
#include "session/filetransfer/FileMessageCoding.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace korvalinth::session::TransferFiles {

namespace fs = std::filesystem;

namespace {

// Keeps "." + name (200 bytes at most) + "." + id + ".part" within 255 bytes.
constexpr std::size_t maxPartIdBytes = 48;

// The value of one user-dirs.dirs line: "$HOME/rest" or "/absolute", quoted,
// with backslash escapes.
std::optional<fs::path> userDirValue(std::string_view quoted, const fs::path& home) {
    if (quoted.size() < 2 || quoted.front() != '"') return std::nullopt;
    std::string value;
    // Starts behind the opening quote and stops at the first unescaped one, so text after it is
    // ignored. A missing closing quote ends the value at the end of the line.
    for (std::size_t i = 1; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c == '"') break;
        // The escaped character is taken as it is, so \" adds a quote instead of ending the value.
        if (c == '\\' && i + 1 < quoted.size()) {
            value.push_back(quoted[++i]);
        } else {
            value.push_back(c);
        }
    }
    constexpr std::string_view homePrefix = "$HOME";
    if (value.starts_with(homePrefix)) {
        const auto rest = std::string_view(value).substr(homePrefix.size());
        if (rest.empty()) return home;
        // Refuses a longer variable name that merely begins with $HOME, such as "$HOMEWORK/x".
        if (rest.front() != '/') return std::nullopt;
        // The slash is dropped because appending an absolute path with / would discard home:
        // "$HOME/Files" must append "Files", not "/Files".
        return home / fs::path(rest.substr(1));
    }
    if (!value.empty() && value.front() == '/') return fs::path(value);
    return std::nullopt;
}

std::string errorText(int error) { return std::strerror(error); }

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hexadecimal digits of either case.
bool isUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast keeps bytes above 0x7F from reaching isxdigit as negative values, for which its
        // behaviour is undefined.
        if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    }
    return true;
}

// "." + a non-empty name + "." + a UUID + ".part".
bool isPartFileName(std::string_view name) {
    constexpr std::string_view suffix = ".part";
    constexpr std::size_t idLength = 36;
    // The shortest match has 2 dots, 1 name character, 36 id characters and 5 for ".part", 44 in
    // all. This check also keeps the subtraction for idStart from wrapping round.
    if (name.size() < 2 + 1 + idLength + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return false;
    const auto idStart = name.size() - suffix.size() - idLength;
    return name[idStart - 1] == '.' && isUuid(name.substr(idStart, idLength));
}

std::chrono::system_clock::time_point modifiedAt(const struct stat& status) {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(status.st_mtim.tv_sec) +
                                                                          nanoseconds(status.st_mtim.tv_nsec)));
}

// The part of a name after its last dot, when that dot is neither first nor last.
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    // Names such as ".profile" and "notes." count as having no extension and come back whole.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// Renames without replacing; falls back to link + unlink on file systems
// without RENAME_NOREPLACE. 0 or an errno value.
int renameNoReplace(const fs::path& from, const fs::path& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL and ENOSYS mean that the file system or the kernel lacks the flag; other errors,
    // EEXIST among them, are the real answer and go to the caller.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // link fails with EEXIST when the target exists, which keeps the no-replace rule here too. The
    // data has both names until the unlink.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

}  // namespace

std::optional<fs::path> xdgDownloadsFolder() {
    const auto home = platform::homeFolder();
    if (!home) return std::nullopt;
    fs::path config = *home / ".config";
    // A relative XDG_CONFIG_HOME is ignored, and the folder stays ~/.config.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') config = xdg;
    std::ifstream dirs(config / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    while (std::getline(dirs, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        // A matching line with an unusable value does not end the search; the first usable one
        // wins.
        if (auto value = userDirValue(std::string_view(line).substr(start + key.size()), *home)) return value;
    }
    // Reached also when the file cannot be opened, since getline then fails at once.
    return *home / "Downloads";
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this check a self-assignment would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FileHandle::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // The reset makes a second close harmless, such as the destructor's after an explicit call;
    // the number may by then belong to another open file.
    fd_ = -1;
}

std::optional<std::string> FileHandle::writeAll(std::string_view bytes) const {
    while (!bytes.empty()) {
        const auto written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            // A signal interrupted the call before any byte was written, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            return errorText(errno);
        }
        // write may take fewer bytes than offered; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

std::optional<std::string> FileHandle::readUpTo(std::size_t count) const {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const auto got = ::read(fd_, bytes.data() + filled, count - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // End of file: the string is cut to what was read, so an empty string means no more data,
        // while nullopt means an error.
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

FileHandle openForReading(const fs::path& path) { return FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

std::string partFileName(std::string_view safeName, std::string_view id) {
    const auto filtered = FileMessageCoding::filterNameCharacters(id);
    std::size_t keep = std::min(filtered.size(), maxPartIdBytes);
    // Steps back while the first byte left out is a UTF-8 continuation byte (10xxxxxx). With a
    // three-byte character at 47 to 49, keep goes from 48 to 47 and the whole character is
    // dropped. An id that fits is not touched.
    while (keep > 0 && keep < filtered.size() && (static_cast<unsigned char>(filtered[keep]) & 0xC0) == 0x80) {
        --keep;  // never split a UTF-8 sequence
    }
    return "." + std::string(safeName) + "." + filtered.substr(0, keep) + ".part";
}

std::vector<std::string> removeStalePartFiles(const fs::path& folder, std::chrono::system_clock::time_point startedAt) {
    std::vector<std::string> removed;
    std::error_code error;
    // The error_code overloads do not throw on file-system errors, so a missing or unreadable
    // folder ends the loop and the names removed so far are returned.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto& path = it->path();
        const auto name = path.filename().string();
        struct stat status {};
        // lstat looks at a link itself rather than its target, so a symbolic link fails the
        // regular-file test below.
        if (!isPartFileName(name) || ::lstat(path.c_str(), &status) != 0) continue;
        // A file modified at or after startedAt may belong to a receive of the present run and
        // stays.
        if (!S_ISREG(status.st_mode) || modifiedAt(status) >= startedAt) continue;
        if (::unlink(path.c_str()) == 0) removed.push_back(name);
    }
    return removed;
}

FileHandle createPartFile(const fs::path& path) {
    // The result is ignored because usually there is nothing to remove. If a file remains, O_EXCL
    // makes the open fail and the handle tests false.
    unlink(path.c_str());
    return FileHandle(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

std::string freeNameCandidate(std::string_view name, int n) {
    if (n == 0) return std::string(name);
    // The number goes before the last extension: "report.pdf" with n = 2 gives "report (2).pdf",
    // and "data.tar.gz" with n = 1 gives "data.tar (1).gz".
    const auto [base, extension] = splitExtension(name);
    std::string candidate = std::string(base) + " (" + std::to_string(n) + ")";
    if (!extension.empty()) candidate += "." + std::string(extension);
    return candidate;
}

MoveResult moveToFreeName(const fs::path& from, const fs::path& folder, std::string_view name) {
    for (int n = 0; n <= maxNameSuffix; ++n) {
        auto candidate = freeNameCandidate(name, n);
        // The rename itself tests whether the name is free. A separate check beforehand would
        // leave a gap in which another program could take the name.
        const int error = renameNoReplace(from, folder / candidate);
        if (error == 0) return {std::move(candidate), {}};
        // Another number helps only against a taken name; for other errors, such as a full disk,
        // the search stops.
        if (error != EEXIST) return {std::nullopt, errorText(error)};
    }
    return {std::nullopt, errorText(EEXIST)};
}

std::string keepVerifiedPartFile(const fs::path& partFile) {
    auto kept = partFile;
    // Only the last extension changes: ".a.pdf.ID.part" becomes ".a.pdf.ID.verified", which
    // isPartFileName does not match.
    kept.replace_extension(".verified");
    if (renameNoReplace(partFile, kept) != 0) return partFile.filename().string();
    return kept.filename().string();
}

}  // namespace korvalinth::session::TransferFiles
