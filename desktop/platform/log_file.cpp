/*
 * Finds the log folder under the XDG state folder, creates it, and attaches a size-rotated spdlog
 * file there to every logger, keeping kLogFilesKept old files beside the current one.
 */
#include "desktop/platform/log_file.h"

#include <spdlog/sinks/rotating_file_sink.h>

#include "core/log.h"
#include "desktop/platform/dirs.h"

namespace ruskel::platform {

Result<std::filesystem::path> log_folder(const std::string& identifier) {
  auto state = state_home();
  if (!state) {
    return fail(std::move(state).error());
  }
  return *state / identifier / "logs";
}

Result<std::filesystem::path> add_log_file(const std::string& identifier, const std::string& name) {
  auto folder = log_folder(identifier);
  if (!folder) {
    return fail(std::move(folder).error());
  }
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) {
    return fail(ec, "could not create " + folder->string());
  }
  const auto file = *folder / (name + ".log");
  // The sink opens its file as it is built and throws spdlog_ex when it cannot; that becomes an
  // error result instead of escaping.
  try {
    log::add_sink(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        file.string(), kLogFileMaxBytes, kLogFilesKept));
  } catch (const spdlog::spdlog_ex& e) {
    return fail(Errc::other, e.what());
  }
  return file;
}

}  // namespace ruskel::platform
