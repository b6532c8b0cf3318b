/*
 * Builds an argument list with the new program's path in front and hands it to execv, so nothing
 * after that call runs unless it fails.
 */
#include "core/update/Relaunch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace korvalinth::update {

void relaunchInto(const std::filesystem::path& program, char* argv[]) {
    std::string path = program.string();
    std::vector<char*> arguments{path.data()};
    for (int i = 1; argv[i]; ++i) arguments.push_back(argv[i]);
    // execv finds the end of the list by this null pointer.
    arguments.push_back(nullptr);
    ::execv(path.c_str(), arguments.data());
    std::fprintf(stderr, "korvalinth: cannot start the updated version %s: %s\n", path.c_str(), std::strerror(errno));
}

}  // namespace korvalinth::update
