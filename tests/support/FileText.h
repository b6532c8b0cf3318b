#pragma once

// Whole files read and written in one call, for tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korvalinth::testing {

inline std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace korvalinth::testing
