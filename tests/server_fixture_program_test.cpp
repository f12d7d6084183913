#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_phone.h"

namespace ruskel::testing {
namespace {

// companion-fixture as a child with pipes on its standard input and output.
class FixtureProcess {
 public:
  explicit FixtureProcess(const TempDir& dir) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      const std::string data = (dir / "data").string();
      const std::string docs = (dir / "docs").string();
      ::execl(RUSKEL_FIXTURE, RUSKEL_FIXTURE, "--data-dir", data.c_str(), "--port", "0",
              "--file-secrets", "--folder", docs.c_str(), "--no-advertise", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = ::fdopen(out[0], "r");
  }
  ~FixtureProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::fclose(from_child_);
  }

  std::string read_line() {
    std::string line;
    for (int c = std::fgetc(from_child_); c != EOF && c != '\n'; c = std::fgetc(from_child_)) {
      line += static_cast<char>(c);
    }
    return line;
  }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(to_child_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() { ::close(to_child_); }
  void signal(int sig) { ::kill(pid_, sig); }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  std::FILE* from_child_ = nullptr;
};

TEST(FixtureProgram, PairsPrintsLinksAndStopsAtEndOfInput) {
  TempDir dir;
  FixtureProcess fixture(dir);
  const auto first = nlohmann::json::parse(fixture.read_line());
  const auto port = first["port"].get<std::uint16_t>();
  const auto url = first["pairingUrl"].get<std::string>();
  const auto offer = PairOffer::from_url(url);
  ASSERT_TRUE(offer.has_value());

  TestPhone phone("phone-fixture-1");
  const std::string body = phone.pair_body(*offer);
  HttpConnection connection(port);
  const auto reply = connection.exchange(
      wire(PhoneRequest{"POST", "/v1/pair", {}, Bytes(body.begin(), body.end())}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_TRUE(phone.finish_pairing(reply->body));

  // The pairing used the offer up: the next link carries a new one.
  fixture.write_line("");
  const auto next = PairOffer::from_url(fixture.read_line());
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->secret, offer->secret);

  fixture.close_input();
  EXPECT_EQ(fixture.wait_exit(), 0);
}

TEST(FixtureProgram, StopsOnSigterm) {
  TempDir dir;
  FixtureProcess fixture(dir);
  ASSERT_FALSE(fixture.read_line().empty());
  fixture.signal(SIGTERM);
  EXPECT_EQ(fixture.wait_exit(), 0);
}

}  // namespace
}  // namespace ruskel::testing
