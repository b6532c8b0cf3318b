#pragma once

#include <filesystem>
#include <optional>

namespace korvalinth::platform {

// The user's home folder: $HOME when it is an absolute path, else the home
// folder the password database gives for the running user. Nothing when
// neither knows one; never a shared folder such as /tmp.
std::optional<std::filesystem::path> homeFolder();

}  // namespace korvalinth::platform
