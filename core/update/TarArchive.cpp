/*
 * Walks a tar archive in memory, one 512-byte header at a time, and writes its files and folders
 * below a target folder. Each header must pass the format and checksum tests before its path, size
 * and mode are used. Text fields are views into the archive, so file content goes to disk without
 * an extra copy in memory. The first failure throws and ends the walk.
 */
#include "core/update/TarArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvalinth::update {

namespace {

constexpr std::size_t block = 512;

// A value that fills its whole field has no NUL; find then gives npos and the minimum keeps the
// full width.
std::string_view field(std::string_view header, std::size_t offset, std::size_t size) {
    auto text = header.substr(offset, size);
    return text.substr(0, std::min(text.find('\0'), text.size()));
}

// Spaces around the digits are dropped, then at most 11 octal digits are taken, so the value stays
// below 8^11 and cannot overflow. "0000644" gives 420; an empty field or any other character
// throws.
std::uint64_t octal(std::string_view header, std::size_t offset, std::size_t size) {
    auto text = field(header, offset, size);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty() || text.size() > 11) throw ArchiveError("the archive has a damaged header");
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') throw ArchiveError("the archive has a damaged header");
        value = value * 8 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The sum covers all 512 bytes as unsigned values, with the checksum's own eight bytes (148 to
// 155) counted as spaces, since the stored sum cannot include itself.
void checkSum(std::string_view header) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < block; ++i) {
        sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(header[i]);
    }
    if (sum != octal(header, 148, 8)) throw ArchiveError("the archive has a damaged header");
}

// The entry's path relative to the folder, each component checked.
std::filesystem::path entryPath(std::string_view header) {
    std::string name(field(header, 0, 100));
    // A long path is split over two fields: prefix "a/b" and name "c" give "a/b/c". The checks
    // below run on the joined path.
    if (const auto prefix = field(header, 345, 155); !prefix.empty()) name = std::string(prefix) + "/" + name;
    if (name.empty() || name.front() == '/') throw ArchiveError("the archive holds a path outside its folder: " + name);
    std::filesystem::path relative;
    std::size_t start = 0;
    // Empty and "." components are dropped, so "./bin//x" becomes "bin/x" and "./" becomes an
    // empty path. Only a whole component ".." is refused; "a..b" passes.
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        const auto part = name.substr(start, end - start);
        if (part == "..") throw ArchiveError("the archive holds a path outside its folder: " + name);
        if (!part.empty() && part != ".") relative /= part;
        start = end + 1;
    }
    return relative;
}

void writeFile(const std::filesystem::path& path, std::string_view content, bool executable) {
    // O_EXCL makes a second entry for the same path fail instead of overwriting the first.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
    if (fd < 0) throw ArchiveError("cannot write " + path.string() + ": " + std::strerror(errno));
    while (!content.empty()) {
        const auto written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            ::close(fd);
            throw ArchiveError("cannot write " + path.string() + ": " + std::strerror(errno));
        }
        // A write may take only part of the content; the loop goes on with the rest.
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw ArchiveError("cannot write " + path.string());
}

}  // namespace

void unpackTar(std::string_view archive, const std::filesystem::path& into) {
    std::size_t offset = 0;
    for (;;) {
        if (archive.size() - offset < block) throw ArchiveError("the archive ends early");
        const auto header = archive.substr(offset, block);
        offset += block;
        // This test must come before the format check, because a block of zeros has no "ustar"
        // mark.
        if (header.find_first_not_of('\0') == std::string_view::npos) return;  // the end blocks
        if (header.substr(257, 5) != "ustar") throw ArchiveError("the archive is not a ustar archive");
        checkSum(header);
        const auto relative = entryPath(header);
        const auto size = octal(header, 124, 12);
        const auto mode = octal(header, 100, 8);
        // Content is padded to whole blocks: 700 bytes take 1024, and 0 bytes take none. The
        // padding must be present too, which keeps offset within the archive.
        const auto padded = (size + block - 1) / block * block;
        if (size > archive.size() || padded > archive.size() - offset) throw ArchiveError("the archive ends early");
        const auto content = archive.substr(offset, size);
        offset += padded;
        const char type = header[156];
        const auto target = into / relative;
        if (type == '5') {
            std::error_code error;
            std::filesystem::create_directories(target, error);
            if (error) throw ArchiveError("cannot make " + target.string() + ": " + error.message());
        } else if (type == '0' || type == '\0') {
            if (relative.empty()) throw ArchiveError("the archive holds a file without a name");
            std::error_code error;
            // A file may come before its folder's entry, or without one.
            std::filesystem::create_directories(target.parent_path(), error);
            if (error) throw ArchiveError("cannot make " + target.parent_path().string() + ": " + error.message());
            writeFile(target, content, (mode & 0100) != 0);
        } else {
            throw ArchiveError("the archive holds an entry that is not a file or a folder: " + relative.string());
        }
    }
}

}  // namespace korvalinth::update
