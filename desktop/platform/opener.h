#pragma once

// Opening a folder with the desktop's default handler and showing a file selected in the file
// manager. Safe on any thread.

#include <filesystem>

#include "core/result.h"

namespace ruskel::platform {

// Opens the path with its default application (a folder: the file manager).
Result<void> open_path(const std::filesystem::path& path);

// Shows the file selected in the file manager (org.freedesktop.FileManager1.ShowItems); when no
// file manager offers that, opens the folder that holds it.
Result<void> reveal_path(const std::filesystem::path& file);

}  // namespace ruskel::platform
