/*
 * Carries typed settings between memory and a JSON file. The file is read once, while the object
 * is being built; from then on the in-memory map of the base class answers every reading. After
 * each edit the base class hands the whole map to `changed`, which encodes it and replaces the
 * file. `encode` and `decode` must stay mirror images, since a kind that only one of them knows is
 * lost at the next start.
 */
#include "platform/defaults/JsonFileDefaults.h"

#include "platform/device/HomeFolder.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvalinth {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A double near 1.7e9 seconds has steps of about 0.24 microseconds, so a date read back can differ
// slightly from the one stored.
double secondsSince1970(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

// Nothing for a time a Date cannot hold (it spans about 292 years either way
// of 1970): such a number is not a stored date.
std::optional<Date> dateFromSeconds(double seconds) {
    // 9e9 seconds is just inside the roughly 9.22e9 that 64-bit nanoseconds can hold, so the cast
    // below cannot overflow.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9e9) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One write may take only part of the bytes, so the loop goes on from `done`; an
        // interrupted call is simply repeated.
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The base class is initialised before `file_`, so `load` still sees the path before it is moved
// away.
JsonFileDefaults::JsonFileDefaults(fs::path file) : MemoryDefaults(load(file)), file_(std::move(file)) {}

fs::path JsonFileDefaults::standardLocation() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    // A relative value is ignored as if unset, so the file's place never depends on the working
    // directory.
    if (configHome != nullptr && *configHome == '/') {
        base = configHome;
    } else if (auto home = platform::homeFolder()) {
        base = *home / ".config";
    } else {
        return {};
    }
    return base / "korvalinth" / "defaults.json";
}

json::value JsonFileDefaults::encode(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> json::value {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, bool>) {
                return json::object{{"bool", v}};
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                return json::object{{"int", v}};
            } else if constexpr (std::is_same_v<V, double>) {
                return json::object{{"double", v}};
            } else if constexpr (std::is_same_v<V, std::string>) {
                return json::object{{"text", v}};
            } else if constexpr (std::is_same_v<V, Date>) {
                return json::object{{"date", secondsSince1970(v)}};
            } else {
                // Items are encoded with their own tags, so lists may nest and mix kinds: a list
                // of true and 5 becomes {"list":[{"bool":true},{"int":5}]}.
                json::array items;
                for (const auto& item : v) items.push_back(encode(item));
                return json::object{{"list", std::move(items)}};
            }
        },
        value.value);
}

std::optional<DefaultsValue> JsonFileDefaults::decode(const json::value& json) {
    const auto* object = json.if_object();
    // Exactly one tag is accepted, so a bare 5 or an object with two members is no stored value.
    if (object == nullptr || object->size() != 1) return std::nullopt;
    const auto& [tag, v] = *object->begin();
    if (tag == "bool" && v.is_bool()) return DefaultsValue{v.get_bool()};
    if (tag == "int" && v.is_int64()) return DefaultsValue{v.get_int64()};
    if (tag == "double" && v.is_number()) return DefaultsValue{v.to_number<double>()};
    if (tag == "text" && v.is_string()) return DefaultsValue{std::string(v.get_string())};
    if (tag == "date" && v.is_number()) {
        auto date = dateFromSeconds(v.to_number<double>());
        if (!date) return std::nullopt;
        return DefaultsValue{*date};
    }
    if (tag == "list" && v.is_array()) {
        DefaultsValue::List items;
        for (const auto& item : v.get_array()) {
            auto decoded = decode(item);
            // One unreadable item rejects the whole list, because dropping it would shift the
            // items after it.
            if (!decoded) return std::nullopt;
            items.push_back(std::move(*decoded));
        }
        return DefaultsValue{std::move(items)};
    }
    return std::nullopt;
}

MemoryDefaults::Map JsonFileDefaults::load(const fs::path& file) {
    Map values;
    if (file.empty()) return values;
    std::ifstream in(file, std::ios::binary);
    if (!in) return values;
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code error;
    auto parsed = json::parse(text.str(), error);
    // Moving the bad file away keeps its content from being overwritten by the next change. A file
    // that does not open has already returned above and stays in place.
    if (error || !parsed.is_object()) {
        std::error_code ignored;
        fs::rename(file, fs::path(file) += ".corrupt", ignored);
        return values;
    }
    for (const auto& [key, stored] : parsed.get_object()) {
        // An entry that does not decode is skipped alone; the others still load.
        if (auto value = decode(stored)) values.emplace(std::string(key), std::move(*value));
    }
    return values;
}

void JsonFileDefaults::changed(const Map& snapshot) {
    if (file_.empty()) return;
    json::object document;
    for (const auto& [key, value] : snapshot) document.emplace(key, encode(value));
    const std::string bytes = json::serialize(document);

    std::error_code ignored;
    fs::create_directories(file_.parent_path(), ignored);
    // The temporary file sits in the target's own folder because a rename is atomic only within
    // one file system.
    std::string temp = (fs::path(file_) += ".XXXXXX").string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return;
    // The data is synced before the rename, so the final name does not come to stand for content
    // not yet on disk.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // On failure the previous file stays as it was, and the new value lives on in memory only.
    if (!ok || ::rename(temp.c_str(), file_.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace korvalinth
