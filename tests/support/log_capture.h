#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace ruskel::testing {

struct LogRecord {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

// Collects every log record of every target while it is alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Records of one target at one level.
  std::vector<std::string> messages(const std::string& target,
                                    spdlog::level::level_enum level) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace ruskel::testing
