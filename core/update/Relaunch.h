#pragma once

#include <filesystem>

namespace korvalinth::update {

// Replaces this process with `program`, given the arguments of this one (its
// own path as the first). Returns only when that fails, after saying why on
// standard error.
void relaunchInto(const std::filesystem::path& program, char* argv[]);

}  // namespace korvalinth::update
