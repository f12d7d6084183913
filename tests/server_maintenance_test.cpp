#include <atomic>
#include <chrono>
#include <thread>

#include "tests/server_fixture.h"
#include "tests/support/engine_state.h"
#include "tests/support/log_capture.h"

namespace ruskel::server::testing {
namespace {

namespace fs = std::filesystem;

class MaintenanceTest : public ServerTest {
 protected:
  std::size_t status_events() {
    const auto types = events_->types();
    return static_cast<std::size_t>(std::count(types.begin(), types.end(), "statusChanged"));
  }
  // Waits up to `seconds` for the count of statusChanged events to reach n.
  bool wait_for_status_events(std::size_t n, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (status_events() >= n) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(MaintenanceTest, FolderWatchReportsEachChangeOnceAndEndsAtStop) {
  // A listener that breaks on the first event does not end the watch.
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  engine_->add_listener([thrown](const companion::CoreEvent&) {
    if (!thrown->exchange(true)) {
      throw std::runtime_error("listener broke");
    }
  });
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // a few unchanged checks
  EXPECT_EQ(status_events(), 0U);

  fs::remove_all(destination());
  ASSERT_TRUE(wait_for_status_events(1, 60));
  EXPECT_EQ(engine_->snapshot().folder_state, companion::FolderState::missing);

  fs::create_directories(destination());
  ASSERT_TRUE(wait_for_status_events(2, 60));
  EXPECT_TRUE(thrown->load());
  EXPECT_EQ(engine_->snapshot().folder_state, companion::FolderState::ok);

  handle_->stop();
  fs::remove_all(destination());
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_EQ(status_events(), 2U);
}

TEST_F(MaintenanceTest, FirstSweepClosesTransfersOlderThanSevenDaysQuietly) {
  start();
  TestPhone phone("phone-sweep-001");
  pair(phone);
  const Document old_doc = make_document("transfer-old-01", 1000, 512);
  const Document young_doc = make_document("transfer-young-1", 1000, 512);
  start_transfer(phone, old_doc);
  set_now(now() + 1);
  start_transfer(phone, young_doc);
  handle_->stop();
  handle_.reset();

  // The old one was last touched one millisecond more than seven days ago, the young one exactly
  // seven days ago.
  set_now(now() + companion::kStalePartialMs);
  ruskel::testing::LogCapture logs;
  start();
  const fs::path partials = dir_ / "data" / "partials" / phone.id();
  const auto open_keys = [&] {
    return with_state(*engine_, [](companion::CompanionState& s) {
      std::vector<std::string> out;
      for (const auto& [key, entry] : s.partials) {
        out.push_back(key);
      }
      return out;
    });
  };
  const std::vector<std::string> young_only{phone.id() + "/" + young_doc.transfer_id};
  // The sweep removes the transfer's folder first and then forgets the transfer: wait for both.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((fs::exists(partials / old_doc.transfer_id) || open_keys() != young_only) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(partials / old_doc.transfer_id));
  EXPECT_TRUE(fs::exists(partials / young_doc.transfer_id));
  EXPECT_EQ(open_keys(), young_only);
  EXPECT_TRUE(logs.messages("ruskel_core::server", spdlog::level::info).empty());
}

}  // namespace
}  // namespace ruskel::server::testing
