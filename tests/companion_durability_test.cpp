// A child process uploads and completes documents until it is killed (SIGKILL) at varied points;
// the reopened engine must find consistent state and let the phone finish every transfer.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/store.h"
#include "tests/companion_fixture.h"

namespace ruskel::companion::testing {
namespace {

constexpr int kDocuments = 4;

std::vector<Document> documents() {
  std::vector<Document> docs;
  for (int i = 0; i < kDocuments; ++i) {
    docs.push_back(make_document("transfer-0" + std::to_string(i), "Scan",
                                 200000 + static_cast<std::size_t>(i), 16384));
  }
  return docs;
}

class DurabilityTest : public EngineTest {
 protected:
  // Runs in the child: every document, start to completion, then exits.
  [[noreturn]] void child_uploads() {
    for (const auto& document : documents()) {
      upload(phone_, document);
      complete(phone_, document.transfer_id);
    }
    _exit(0);
  }

  void expect_consistent_state() {
    ASSERT_TRUE(store::load_config(data()));
    ASSERT_TRUE(store::load_pairings(data()));
    ASSERT_TRUE(store::load_completed(data()));
    // recent.json may be absent, never half-written.
    ASSERT_TRUE(store::load_recent(data()));
    for (const auto& entry : fs::recursive_directory_iterator(data() / "partials")) {
      if (entry.path().filename() == "meta.json") {
        ASSERT_TRUE(store::load_partial_meta(entry.path())) << entry.path();
      }
    }
    // A final name only ever holds a whole document.
    const auto docs = documents();
    for (const auto& entry : fs::directory_iterator(destination())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(".ruskel-")) {
        EXPECT_TRUE(name.ends_with(".part")) << name;
        continue;
      }
      const auto content = read_text(entry.path());
      const bool whole = std::any_of(docs.begin(), docs.end(), [&](const Document& d) {
        return content == std::string(d.content.begin(), d.content.end());
      });
      EXPECT_TRUE(whole) << name;
    }
  }

  TestPhone phone_{"phone-0001"};
};

TEST_F(DurabilityTest, KilledMidTransferResumesToCorrectFiles) {
  pair(phone_);
  for (const int delay_ms : {1, 4, 10, 25, 60, 150}) {
    SCOPED_TRACE(delay_ms);
    engine_.reset();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      auto opened = Companion::open(options());
      if (!opened)
        _exit(2);
      engine_ = *opened;
      child_uploads();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    open();
    expect_consistent_state();
  }
  // The phone starts each document again, sends what is missing and completes it.
  for (const auto& document : documents()) {
    SCOPED_TRACE(document.transfer_id);
    auto reply = call(phone_, "POST", "/v1/transfers", document.start_body());
    ASSERT_EQ(reply.status, 200) << reply.body;
    if (reply.body.find(R"("state":"complete")") == std::string::npos) {
      for (std::uint64_t i = 0; i < document.total_chunks(); ++i) {
        if (reply.body.find("," + std::to_string(i) + ",") != std::string::npos)
          continue;
        call(phone_, "PUT",
             "/v1/transfers/" + document.transfer_id + "/chunks/" + std::to_string(i),
             phone_.encrypt_chunk(document.transfer_id, i, document.total_chunks(),
                                  document.chunk(i)));
      }
      reply = complete(phone_, document.transfer_id);
      ASSERT_EQ(reply.status, 200) << reply.body;
    }
  }
  expect_consistent_state();
  const auto completed = engine_->with_state([](CompanionState& s) { return s.completed; });
  EXPECT_EQ(completed.size(), static_cast<std::size_t>(kDocuments));
  for (const auto& [key, record] : completed) {
    EXPECT_TRUE(fs::exists(record.folder / record.saved_as)) << key;
  }
}

}  // namespace
}  // namespace ruskel::companion::testing
