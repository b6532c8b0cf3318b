// The user-defaults file as the host finds it at start-up (any bytes another
// program or a crash left there), then one setting changed and written again.
#include "FuzzInput.h"

#include "platform/defaults/JsonFileDefaults.h"

#include <boost/json/parse.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace korvalinth;
namespace fs = std::filesystem;

namespace {

// A private folder in memory, removed when the run ends.
struct Folder {
    fs::path path;
    Folder() {
        fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        path = base / ("korvalinth-fuzz-defaults-" + std::to_string(::getpid()));
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

fs::path defaultsFile() {
    static const Folder folder;
    return folder.path / "defaults.json";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = defaultsFile();
    std::error_code ignored;
    fs::remove(fs::path(file) += ".corrupt", ignored);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    JsonFileDefaults defaults(file);
    boost::system::error_code ec;
    auto parsed = boost::json::parse(fuzz::text(data, size), ec);
    if (!ec && parsed.is_object()) {
        for (const auto& [key, value] : parsed.get_object()) {
            auto loaded = defaults.object(std::string(key));
            if (loaded.has_value() != JsonFileDefaults::decode(value).has_value()) std::abort();
        }
    }
    defaults.set("fuzz.changed", DefaultsValue{true});
    JsonFileDefaults reread(file);
    if (reread.object("fuzz.changed") != DefaultsValue{true}) std::abort();
    return 0;
}
