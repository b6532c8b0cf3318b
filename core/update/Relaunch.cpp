/*
 * Replaces the process with the newly installed program and, when that cannot be executed, makes
 * the running version current again and executes it instead. The reason and the failed release
 * travel in two environment variables, which takeFailure reads and removes in the restarted
 * program.
 */
#include "core/update/Relaunch.h"

#include <stdlib.h>
#include <unistd.h>

extern char** environ;

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace korvalinth::update {

namespace {

// Starts `program` with this environment and `added` ("NAME=value"), which
// other threads may still read: it is not changed. Returns errno's text when
// the exec fails.
std::string execInto(const std::filesystem::path& program, char* argv[], std::vector<std::string> added = {}) {
    // The argument and environment arrays hold raw pointers, so this string and `added` must live
    // until execve.
    std::string path = program.string();
    std::vector<char*> arguments{path.data()};
    for (int i = 1; argv[i]; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    std::vector<char*> environment;
    for (auto& variable : added) environment.push_back(variable.data());
    for (char** variable = environ; *variable; ++variable) environment.push_back(*variable);
    environment.push_back(nullptr);
    ::execve(path.c_str(), arguments.data(), environment.data());
    // Reached only when execve failed, since success does not return.
    return std::strerror(errno);
}

}  // namespace

void Relaunch::exec(char* argv[]) const {
    const auto updated = layout_.relaunchProgram();
    const auto failure = "cannot start " + updated.string() + ": " + execInto(updated, argv);
    std::fprintf(stderr, "korvalinth: %s\n", failure.c_str());
    std::error_code unreadable;
    // Must be read before makeCurrent changes the link: versions/1.4.3-58 gives the release
    // "1.4.3-58".
    const auto release = std::filesystem::read_symlink(layout_.root() / "current", unreadable).filename().string();
    try {
        layout_.makeCurrent(layout_.versionFolder());
    } catch (const std::filesystem::filesystem_error& error) {
        // Not fatal: the fallback below is started from its own version folder, not through
        // `current`.
        std::fprintf(stderr, "korvalinth: cannot make %s current again: %s\n", layout_.versionFolder().c_str(),
                     error.what());
    }
    const auto previous = layout_.runningProgram();
    const auto why = execInto(previous, argv,
                              {std::string(failureVariable) + "=" + failure,
                               std::string(failedReleaseVariable) + "=" + release});
    std::fprintf(stderr, "korvalinth: cannot start %s either: %s\n", previous.c_str(), why.c_str());
}

std::optional<Relaunch::Failure> Relaunch::takeFailure() {
    const char* reason = std::getenv(failureVariable);
    const char* release = std::getenv(failedReleaseVariable);
    std::optional<Failure> failure;
    // The reason alone decides whether there is a failure. Both texts are copied before the
    // variables are unset, which may invalidate the pointers.
    if (reason) failure = Failure{release ? release : "", reason};
    ::unsetenv(failureVariable);
    ::unsetenv(failedReleaseVariable);
    return failure;
}

}  // namespace korvalinth::update
