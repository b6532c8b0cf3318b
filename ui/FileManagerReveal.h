#pragma once

#include <filesystem>

namespace korvalinth::ui {

// Asks the desktop's file manager (org.freedesktop.FileManager1 on the session
// bus) to show `file` selected in its folder; when no file manager answers,
// opens the folder instead. The file need not exist. Returns at once.
void revealInFileManager(const std::filesystem::path& file);

}  // namespace korvalinth::ui
