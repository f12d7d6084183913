#pragma once

// One spdlog logger per target ("ruskel_core::store", ...). Every logger writes to the shared
// sinks: standard output by default; the desktop shell adds its rotating log file.

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace ruskel::log {

// The logger of a target, created on first use with the shared sinks and level.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// Adds a sink to every existing and future logger (the log file; a capture in tests).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Sets the level of one target (e.g. the DNS-SD responder's own records at Warn).
void set_target_level(const std::string& target, spdlog::level::level_enum level);

}  // namespace ruskel::log
