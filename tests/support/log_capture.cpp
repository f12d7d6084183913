/*
 * Collects log records through a spdlog sink that LogCapture registers with the core log on
 * construction and removes on destruction. Tests read copies of what was collected, either whole
 * or filtered by target and level.
 */
#include "tests/support/log_capture.h"

#include "core/log.h"

namespace ruskel::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> snapshot() {
    // base_sink holds mutex_ while it calls sink_it_, so taking the same mutex here lets a copy be
    // made while other threads are still logging.
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                        std::string(msg.payload.begin(), msg.payload.end())});
  }
  // Records live only in memory, so there is nothing to flush.
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  log::add_sink(sink_);
}

LogCapture::~LogCapture() {
  log::remove_sink(sink_);
}

std::vector<LogRecord> LogCapture::records() const {
  return sink_->snapshot();
}

std::vector<std::string> LogCapture::messages(const std::string& target,
                                              spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  for (const auto& record : sink_->snapshot()) {
    if (record.target == target && record.level == level) {
      out.push_back(record.message);
    }
  }
  return out;
}

}  // namespace ruskel::testing
