#include "core/update/Relaunch.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace korvalinth::update {

namespace {

// Returns errno's text when the exec fails.
std::string execInto(const std::filesystem::path& program, char* argv[]) {
    std::string path = program.string();
    std::vector<char*> arguments{path.data()};
    for (int i = 1; argv[i]; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execv(path.c_str(), arguments.data());
    return std::strerror(errno);
}

}  // namespace

void Relaunch::exec(char* argv[]) const {
    const auto updated = layout_.relaunchProgram();
    const auto failure = "cannot start " + updated.string() + ": " + execInto(updated, argv);
    std::fprintf(stderr, "korvalinth: %s\n", failure.c_str());
    std::error_code unreadable;
    const auto release = std::filesystem::read_symlink(layout_.root() / "current", unreadable).filename().string();
    try {
        layout_.makeCurrent(layout_.versionFolder());
    } catch (const std::filesystem::filesystem_error& error) {
        std::fprintf(stderr, "korvalinth: cannot make %s current again: %s\n", layout_.versionFolder().c_str(),
                     error.what());
    }
    ::setenv(failureVariable, failure.c_str(), 1);
    ::setenv(failedReleaseVariable, release.c_str(), 1);
    const auto previous = layout_.runningProgram();
    std::fprintf(stderr, "korvalinth: cannot start %s either: %s\n", previous.c_str(),
                 execInto(previous, argv).c_str());
}

std::optional<Relaunch::Failure> Relaunch::takeFailure() {
    const char* reason = std::getenv(failureVariable);
    const char* release = std::getenv(failedReleaseVariable);
    std::optional<Failure> failure;
    if (reason) failure = Failure{release ? release : "", reason};
    ::unsetenv(failureVariable);
    ::unsetenv(failedReleaseVariable);
    return failure;
}

}  // namespace korvalinth::update
