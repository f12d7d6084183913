/*
 * Checks the logging wrapper: loggers from get keep working while LogCapture sinks are added and
 * removed as other threads log, and set_target_level filters only the target it names.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace ruskel::log {
namespace {

TEST(Log, SinksComeAndGoWhileOtherThreadsLog) {
  auto logger = get("ruskel_core::log_test");
  logger->set_level(spdlog::level::debug);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    // Four writers log without pause, so each capture is added and removed while other threads are
    // writing.
    writers.emplace_back([&] {
      while (!done.load()) {
        logger->debug("busy");
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    testing::LogCapture capture;
    logger->debug("seen");
    // Each new capture must see a record logged after it was created.
    EXPECT_FALSE(capture.messages("ruskel_core::log_test", spdlog::level::debug).empty());
  }
  done = true;
  for (auto& writer : writers) {
    writer.join();
  }
}

TEST(Log, TargetLevelFiltersItsOwnRecordsOnly) {
  testing::LogCapture capture;
  set_target_level("ruskel_core::quiet_test", spdlog::level::warn);
  get("ruskel_core::quiet_test")->info("dropped");
  get("ruskel_core::quiet_test")->warn("kept");
  get("ruskel_core::loud_test")->info("kept too");
  EXPECT_EQ(capture.messages("ruskel_core::quiet_test", spdlog::level::info).size(), 0u);
  EXPECT_EQ(capture.messages("ruskel_core::quiet_test", spdlog::level::warn).size(), 1u);
  EXPECT_EQ(capture.messages("ruskel_core::loud_test", spdlog::level::info).size(), 1u);
}

}  // namespace
}  // namespace ruskel::log
