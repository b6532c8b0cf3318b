#pragma once

// Environment variables set or unset for one scope, restored afterwards, and
// the home folder the system knows for the running user.

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvalinth::testing {

class ScopedEnvironment {
public:
    // `value` absent: the variable is unset.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        apply(name, value);
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// The home folder the password database gives for the running user, or an
// empty path.
inline std::filesystem::path passwordDatabaseHome() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? std::filesystem::path(entry->pw_dir) : std::filesystem::path();
}

// One environment for a per-user location: the XDG variable and HOME, each
// unset when absent.
struct LocationCase {
    const char* label;
    std::optional<std::string> xdgFolder;
    std::optional<std::string> home;
    std::filesystem::path expected;
};

// Checks `location` under each case's environment; no location is ever in
// the shared temporary folder.
inline void expectLocations(const std::string& xdgVariable, const std::function<std::filesystem::path()>& location,
                            const std::vector<LocationCase>& cases) {
    for (const auto& c : cases) {
        ScopedEnvironment environment;
        environment.set(xdgVariable, c.xdgFolder);
        environment.set("HOME", c.home);
        const auto found = location();
        EXPECT_EQ(found, c.expected) << c.label;
        EXPECT_FALSE(found.string().starts_with(std::filesystem::temp_directory_path().string())) << c.label;
    }
}

}  // namespace korvalinth::testing
