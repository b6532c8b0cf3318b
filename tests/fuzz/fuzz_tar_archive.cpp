// An update archive as the download gives it, unpacked into an empty folder
// of a scratch folder (in memory where /dev/shm is): whatever the bytes,
// nothing is written beside that folder, what is written inside is only
// regular files and folders, and only ArchiveError is thrown.
#include "FuzzInput.h"

#include "core/update/TarArchive.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace korvalinth::update;

namespace {

fs::path scratchFolder() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "fuzz_tar_archive.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path scratch = scratchFolder();
    const fs::path into = scratch / "into";
    fs::remove_all(into);
    fs::create_directory(into);
    try {
        unpackTar(korvalinth::fuzz::text(data, size), into);
    } catch (const ArchiveError&) {
    }
    for (const auto& entry : fs::directory_iterator(scratch))
        if (entry.path() != into) std::abort();
    for (const auto& entry : fs::recursive_directory_iterator(into)) {
        const auto status = entry.symlink_status();
        if (!fs::is_regular_file(status) && !fs::is_directory(status)) std::abort();
    }
    fs::remove_all(into);
    return 0;
}
