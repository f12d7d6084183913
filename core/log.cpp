/*
 * Keeps one spdlog logger per target name in a process-wide registry, and every logger writes
 * through one distributing sink that starts out holding standard output. get creates a target's
 * logger on first request, under the registry mutex, with any level stored for that target
 * earlier. set_target_level stores the level and updates a logger that already exists. Sinks added
 * or removed later reach all loggers at once because they join the shared sink, not each logger.
 */
#include "core/log.h"

#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace ruskel::log {
namespace {

spdlog::sink_ptr with_pattern(spdlog::sink_ptr sink) {
  // Each line is a UTC timestamp with milliseconds and a literal Z, then the level left-aligned in
  // five columns, the logger name and the message.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%eZ %-5l %n: %v", spdlog::pattern_time_type::utc));
  return sink;
}

// Every logger holds the one distributing sink, whose own lock guards its list: sinks can then be
// added and removed while other threads log.
std::shared_ptr<spdlog::sinks::dist_sink_mt> make_shared_sink() {
  auto shared = std::make_shared<spdlog::sinks::dist_sink_mt>();
  shared->add_sink(with_pattern(std::make_shared<spdlog::sinks::stdout_sink_mt>()));
  return shared;
}

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = make_shared_sink();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::map<std::string, spdlog::level::level_enum, std::less<>> levels;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto found = reg.loggers.find(target); found != reg.loggers.end()) {
    return found->second;
  }
  auto logger = std::make_shared<spdlog::logger>(target, reg.sink);
  auto level = reg.levels.find(target);
  logger->set_level(level != reg.levels.end() ? level->second : spdlog::level::info);
  // Every message at info or above is flushed at once, without waiting for a later flush.
  logger->flush_on(spdlog::level::info);
  reg.loggers.emplace(target, logger);
  return logger;
}

void add_sink(spdlog::sink_ptr sink) {
  registry().sink->add_sink(with_pattern(std::move(sink)));
}

void remove_sink(const spdlog::sink_ptr& sink) {
  registry().sink->remove_sink(sink);
}

void set_target_level(const std::string& target, spdlog::level::level_enum level) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // The level is stored even when no logger exists yet, so a logger that get creates later starts
  // at it.
  reg.levels[target] = level;
  if (auto found = reg.loggers.find(target); found != reg.loggers.end()) {
    found->second->set_level(level);
  }
}

}  // namespace ruskel::log
