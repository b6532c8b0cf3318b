#pragma once

// Shell commands run by tests: the tools/ scripts, openssl.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvalinth::testing {

// A path as one shell word (paths of test folders hold no single quote).
inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Runs `command`, failing the test when it does not end with status 0.
inline void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// What `command` prints on standard output, without the trailing line break and blanks.
inline std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
        ::pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace korvalinth::testing
