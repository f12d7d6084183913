/*
 * Runs the companion-fixture program as a child process and drives it the way a test harness
 * would. The program prints one JSON line with its port and pairing link; a phone pairs over HTTP
 * with that link, and each newline written to its input asks for a fresh link. The tests check
 * that a pairing uses up the offer, and that both closing the input and SIGTERM end the program
 * with status 0.
 */
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_phone.h"

namespace ruskel::testing {
namespace {

// companion-fixture on a data directory and a folder of its own.
ChildProcess start_fixture(const TempDir& dir) {
  // Port 0 lets the program choose a free port, which the test reads back from its first output
  // line.
  return ChildProcess({RUSKEL_FIXTURE, "--data-dir", (dir / "data").string(), "--port", "0",
                       "--file-secrets", "--folder", (dir / "docs").string(), "--no-advertise"});
}

TEST(FixtureProgram, PairsPrintsLinksAndStopsAtEndOfInput) {
  TempDir dir;
  ChildProcess fixture = start_fixture(dir);
  // The first line is JSON, unlike the later ones, which are bare links.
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
  ASSERT_TRUE(fixture.write("\n"));
  const auto next = PairOffer::from_url(fixture.read_line());
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->secret, offer->secret);

  // End of input is the program's signal to stop; a 0 status shows it stopped cleanly.
  fixture.close_input();
  EXPECT_EQ(fixture.wait(), 0);
}

TEST(FixtureProgram, StopsOnSigterm) {
  TempDir dir;
  ChildProcess fixture = start_fixture(dir);
  // Waiting for the first line ensures the program is running before the signal is sent.
  ASSERT_FALSE(fixture.read_line().empty());
  fixture.signal(SIGTERM);
  EXPECT_EQ(fixture.wait(), 0);
}

}  // namespace
}  // namespace ruskel::testing
