#pragma once

// The application's log file: records of every target also go to a file in the per-user log
// folder, rotated at 40000 bytes.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace ruskel::platform {

inline constexpr std::size_t kLogFileMaxBytes = 40000;
inline constexpr std::size_t kLogFilesKept = 2;

// <state home>/<identifier>/logs, where the log file goes.
Result<std::filesystem::path> log_folder(const std::string& identifier);

// Adds the rotating file "<name>.log" in that folder to every logger.
Result<std::filesystem::path> add_log_file(const std::string& identifier, const std::string& name);

}  // namespace ruskel::platform
