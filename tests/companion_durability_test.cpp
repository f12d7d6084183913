// A child process uploads and completes documents until it is killed (SIGKILL) at varied points:
// inside chunk writes and inside completions. The reopened engine must find consistent state and
// let the phone finish every transfer. What a crash of the whole machine would undo is read from
// the order of the system calls, which strace shows.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/store/store.h"
#include "tests/companion_fixture.h"

namespace ruskel::companion::testing {
namespace {

class DurabilityTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    pair(phone_);
    for (int i = 0; i < 5; ++i) {
      documents_.push_back(make_document("transfer-0" + std::to_string(i), "Scan",
                                         4 * 65536 - static_cast<std::size_t>(i), 65536));
    }
  }

  // Sends what the companion still lacks of every document, then completes it; `progress` runs
  // after each request that moved a transfer on.
  void finish_all(const std::function<void()>& progress) {
    for (const auto& document : documents_) {
      auto reply = call(phone_, "POST", "/v1/transfers", document.start_body());
      if (reply.body.find(R"("state":"complete")") != std::string::npos) {
        continue;
      }
      progress();
      for (std::uint64_t i = 0; i < document.total_chunks(); ++i) {
        const auto index = std::to_string(i);
        if (reply.body.find("[" + index + ",") != std::string::npos ||
            reply.body.find("," + index + ",") != std::string::npos ||
            reply.body.find("," + index + "]") != std::string::npos ||
            reply.body.find("[" + index + "]") != std::string::npos) {
          continue;
        }
        call(phone_, "PUT", "/v1/transfers/" + document.transfer_id + "/chunks/" + index,
             phone_.encrypt_chunk(document.transfer_id, i, document.total_chunks(),
                                  document.chunk(i)));
        progress();
      }
      complete(phone_, document.transfer_id);
      progress();
    }
  }

  void expect_consistent_state() {
    ASSERT_TRUE(store::load_config(data()));
    ASSERT_TRUE(store::load_pairings(data()));
    ASSERT_TRUE(store::load_completed(data()));
    ASSERT_TRUE(store::load_recent(data()));  // may be absent, never half-written
    for (const auto& entry : fs::recursive_directory_iterator(data() / "partials")) {
      if (entry.path().filename() == "meta.json") {
        ASSERT_TRUE(store::load_partial_meta(entry.path())) << entry.path();
      }
    }
    // A final name only ever holds a whole document.
    for (const auto& entry : fs::directory_iterator(destination())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(".ruskel-")) {
        EXPECT_TRUE(name.ends_with(".part")) << name;
        continue;
      }
      const auto content = read_text(entry.path());
      const bool whole = std::any_of(documents_.begin(), documents_.end(), [&](const auto& d) {
        return content == std::string(d.content.begin(), d.content.end());
      });
      EXPECT_TRUE(whole) << name;
    }
  }

  TestPhone phone_{"phone-0001"};
  std::vector<Document> documents_;
};

TEST_F(DurabilityTest, KilledMidTransferResumesToCorrectFiles) {
  // Each round lets the child finish a few requests and kills it a varied moment into the next,
  // so kills land in chunk writes, part-file writes, renames and the bookkeeping after them.
  for (int n = 0; n < 32; ++n) {
    const int requests = n % 4;
    const int delay_us = 100 + (n * 397) % 2500;
    SCOPED_TRACE(n);
    engine_.reset();
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      close(pipe_fds[0]);
      auto opened = Companion::open(options());
      if (!opened)
        _exit(2);
      engine_ = *opened;
      finish_all([&] { (void)!write(pipe_fds[1], "x", 1); });
      _exit(0);
    }
    close(pipe_fds[1]);
    char byte = 0;
    for (int i = 0; i < requests && read(pipe_fds[0], &byte, 1) == 1; ++i) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(pipe_fds[0]);

    open();
    expect_consistent_state();
  }
  finish_all([] {});
  expect_consistent_state();
  const auto completed = with_state(*engine_, [](CompanionState& s) { return s.completed; });
  EXPECT_EQ(completed.size(), documents_.size());
  for (const auto& [key, record] : completed) {
    EXPECT_TRUE(fs::exists(record.folder / record.saved_as)) << key;
  }
}

// strace attached to this process, writing the calls it is told to trace to a file, until it is
// destroyed; attached() is false where strace is missing or may not trace.
class SyscallTrace {
 public:
  SyscallTrace(const fs::path& output, const std::string& calls) {
    const std::string self = std::to_string(::getpid());
    const std::string out = output.string();
    std::vector<std::string> args{"strace",         "-f", "-qq", "-y", "-e",
                                  "trace=" + calls, "-o", out,   "-p", self};
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "strace", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!tracer_present() && std::chrono::steady_clock::now() < deadline &&
           ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    attached_ = tracer_present();
  }
  ~SyscallTrace() { stop(); }
  SyscallTrace(const SyscallTrace&) = delete;
  SyscallTrace& operator=(const SyscallTrace&) = delete;

  bool attached() const { return attached_; }
  // Detaches strace, which writes out what it saw.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  static bool tracer_present() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("TracerPid:")) {
        return std::stoi(line.substr(10)) != 0;
      }
    }
    return false;
  }

  pid_t pid_ = -1;
  bool attached_ = false;
};

TEST_F(DurabilityTest, SavingRecordIsDurableBeforeTheFileTakesItsName) {
  // The data folder and the destination may be on different file systems: the destination's
  // flush after the rename does not carry the saving record's entry with it.
  const auto& document = documents_.front();
  upload(phone_, document);
  const fs::path area = data() / "partials" / phone_.id() / document.transfer_id;
  const fs::path trace_file = dir_ / "calls.txt";
  SyscallTrace trace(trace_file, "fsync,rename,renameat,renameat2,linkat");
  if (!trace.attached()) {
    GTEST_SKIP() << "strace cannot trace this process here";
  }
  const auto reply = complete(phone_, document.transfer_id);
  trace.stop();
  ASSERT_EQ(reply.status, 200) << reply.body;

  std::ifstream in(trace_file);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) {
    calls.push_back(line);
  }
  const auto first = [&](auto matches) {
    return std::find_if(calls.begin(), calls.end(), matches) - calls.begin();
  };
  const auto record_named = first([&](const std::string& call) {
    return call.find("rename(") != std::string::npos &&
           call.find((area / "saving.json").string() + "\"") != std::string::npos;
  });
  const auto area_flushed = first([&](const std::string& call) {
    return call.find("fsync(") != std::string::npos &&
           call.find("<" + area.string() + ">") != std::string::npos;
  });
  const auto file_named = first(
      [&](const std::string& call) { return call.find("\"Scan.pdf\"") != std::string::npos; });
  const auto count = static_cast<std::ptrdiff_t>(calls.size());
  ASSERT_LT(record_named, count) << "the saving record was not written";
  ASSERT_LT(file_named, count) << "the file was not given its name";
  EXPECT_LT(record_named, area_flushed);
  EXPECT_LT(area_flushed, file_named) << "the area is not flushed before the final rename";
}

}  // namespace
}  // namespace ruskel::companion::testing
