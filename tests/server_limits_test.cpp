// The server's own limits, met as a hostile device on the network would meet them: over real
// loopback connections, some from other loopback addresses (127.0.0.2, 127.0.0.3) standing for
// other devices. Each test waits for what it needs with a generous upper bound.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/protocol.h"
#include "tests/server_fixture.h"

namespace ruskel::server::testing {
namespace {

using namespace std::chrono_literals;
using ruskel::testing::wire;

// Generous: a loaded CI machine may be slow, but a server that never closes fails the test.
constexpr int kCloseWaitMs = 60000;

std::string head(const std::string& method, const std::string& path,
                 const std::string& fields = {}) {
  return method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + fields + "\r\n";
}

std::string hello() {
  return head("GET", "/v1/hello");
}

// The first reply's status line in raw bytes read from a connection.
std::string first_status_line(const std::string& raw) {
  return raw.substr(0, raw.find("\r\n"));
}

class ServerLimitsTest : public ServerTest {
 protected:
  void start_with(const ServerLimits& limits) {
    limits_ = limits;
    start();
  }
};

TEST_F(ServerLimitsTest, EndlessChunkExtensionLineIsCutOffWithinTheReadBuffer) {
  start();
  HttpConnection attacker(port());
  ASSERT_TRUE(attacker.connected());
  ASSERT_TRUE(attacker.send(head("POST", "/v1/pair", "transfer-encoding: chunked\r\n") + "1;e="));
  const std::string filler(65536, 'a');
  // The server gives up on the line long before 16 MiB; sends fail once it has closed.
  for (int i = 0; i < 256 && attacker.send(filler); ++i) {
    if (attacker.closed_by_peer(0)) {
      break;
    }
  }
  EXPECT_TRUE(attacker.drain_until_closed(kCloseWaitMs));
}

TEST_F(ServerLimitsTest, ChunkExtensionsOverTheirLimitAreRefused) {
  start();
  HttpConnection attacker(port());
  ASSERT_TRUE(attacker.send(head("POST", "/v1/pair", "transfer-encoding: chunked\r\n") +
                            "1;e=" + std::string(2048, 'a') + "\r\nx\r\n0\r\n\r\n"));
  ASSERT_TRUE(attacker.drain_until_closed(kCloseWaitMs));
  EXPECT_EQ(first_status_line(attacker.dropped()), "HTTP/1.1 413 Payload Too Large");
}

TEST_F(ServerLimitsTest, PhaseThatStopsProgressingIsClosed) {
  ServerLimits limits;
  limits.head_timeout = 300ms;
  limits.body_grace = 300ms;
  limits.stall_timeout = 300ms;
  limits.idle_timeout = 300ms;
  start_with(limits);
  struct Case {
    const char* name;
    std::string sent;
    bool answered_first;  // a request was complete, so its reply comes before the close
  };
  const Case cases[] = {
      {"head trickles", "GET /v1/hel", false},
      {"body never comes", head("POST", "/v1/pair", "content-length: 1\r\n"), false},
      {"body stops half way",
       head("POST", "/v1/pair", "content-length: 100\r\n") + "{\"v\":", false},
      {"idle after a request", hello(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.sent));
    if (c.answered_first) {
      const auto reply = connection.receive();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 200);
    }
    EXPECT_TRUE(connection.drain_until_closed(kCloseWaitMs));
  }
}

TEST_F(ServerLimitsTest, SlowButSteadyBodyIsRead) {
  ServerLimits limits;
  limits.body_grace = 200ms;
  limits.stall_timeout = 1000ms;
  limits.min_body_rate = 4096;
  start_with(limits);
  // 16 KiB at about 40 KiB/s, in pieces: slower than one read, faster than the minimum rate.
  const std::string body = "{\"phoneName\":\"" + std::string(16384, 'n') + "\"}";
  HttpConnection phone(port());
  ASSERT_TRUE(phone.send(
      head("POST", "/v1/pair", "content-length: " + std::to_string(body.size()) + "\r\n")));
  for (std::size_t at = 0; at < body.size(); at += 2048) {
    ASSERT_TRUE(phone.send(std::string_view(body).substr(at, 2048)));
    std::this_thread::sleep_for(50ms);
  }
  const auto reply = phone.receive();
  ASSERT_TRUE(reply.has_value());
  // Read whole: the pairing route's own answer to a body without its keys.
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->header("x-ruskel-sig"), "");
  EXPECT_NE(reply->body.find("bad_request"), std::string::npos) << reply->body;
}

TEST_F(ServerLimitsTest, FullServerClosesTheOldestIdleConnectionForANewOne) {
  // A source may hold at most a quarter of all connections: 8 in all, 2 per device.
  ServerLimits limits;
  limits.max_connections = 8;
  limits.max_connections_per_source = 2;
  start_with(limits);

  // One device: two idle connections, then a third closes the older one.
  HttpConnection first(port(), "127.0.0.2");
  HttpConnection second(port(), "127.0.0.2");
  HttpConnection third(port(), "127.0.0.2");
  ASSERT_TRUE(third.connected());
  EXPECT_TRUE(first.drain_until_closed(kCloseWaitMs));
  const auto third_reply = third.exchange(hello());
  ASSERT_TRUE(third_reply.has_value());
  EXPECT_EQ(third_reply->status, 200);

  // Another device with two requests under way (each sent before the next connection comes):
  // nothing of it is idle, so a third is refused and the two go on.
  HttpConnection busy_a(port(), "127.0.0.3");
  ASSERT_TRUE(busy_a.send("GET /v1/hello HTTP/1.1\r\n"));
  HttpConnection busy_b(port(), "127.0.0.3");
  ASSERT_TRUE(busy_b.send("GET /v1/hello HTTP/1.1\r\n"));
  HttpConnection refused(port(), "127.0.0.3");
  EXPECT_TRUE(refused.drain_until_closed(kCloseWaitMs));
  EXPECT_EQ(refused.dropped(), "");
  for (auto* busy : {&busy_a, &busy_b}) {
    const auto busy_reply = busy->exchange("host: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(busy_reply.has_value());
    EXPECT_EQ(busy_reply->status, 200);
  }

  // Two more devices fill the server (eight idle connections): the phone still
  // gets through, at the cost of the connection idle the longest.
  std::vector<std::unique_ptr<HttpConnection>> others;
  for (const char* source : {"127.0.0.4", "127.0.0.4", "127.0.0.5", "127.0.0.5"}) {
    others.push_back(std::make_unique<HttpConnection>(port(), source));
    const auto reply = others.back()->exchange(hello());
    ASSERT_TRUE(reply.has_value());
  }
  HttpConnection phone(port());
  const auto reply = phone.exchange(hello());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(second.drain_until_closed(kCloseWaitMs));
  for (const auto& other : others) {
    EXPECT_FALSE(other->closed_by_peer(0));
  }
}

TEST_F(ServerLimitsTest, BodiesBeyondADevicesBudgetWaitThenGet503WhileOthersAreServed) {
  ServerLimits limits;
  limits.body_budget_per_source = 512 * 1024;
  limits.budget_wait = 300ms;
  start_with(limits);

  // A device holds its whole share with a body that arrives only in part...
  HttpConnection holder(port(), "127.0.0.2");
  ASSERT_TRUE(holder.send(head("POST", "/v1/pair", "content-length: 1048576\r\n") +
                          std::string(300 * 1024, ' ')));
  // ...so its next body waits for room and is then turned away.
  std::optional<HttpResponse> turned_away;
  for (int attempt = 0; attempt < 100; ++attempt) {
    HttpConnection next(port(), "127.0.0.2");
    turned_away = next.exchange(head("POST", "/v1/pair", "content-length: 2\r\n") + "{}");
    if (turned_away && turned_away->status == 503) {
      break;  // the holder's share is taken once its bytes have been read
    }
  }
  ASSERT_TRUE(turned_away.has_value());
  EXPECT_EQ(turned_away->status, 503);
  EXPECT_EQ(turned_away->header("x-ruskel-sig"), "");

  // A phone elsewhere pairs meanwhile.
  TestPhone phone("phone-budget-001");
  pair(phone);
}

TEST_F(ServerLimitsTest, HeadGetsTheHeadOfItsReplyWithoutTheBody) {
  start();
  HttpConnection connection(port());
  ASSERT_TRUE(connection.send(head("HEAD", "/v1/hello") +
                              head("GET", "/v1/hello", "connection: close\r\n")));
  ASSERT_TRUE(connection.drain_until_closed(kCloseWaitMs));
  const std::string& raw = connection.dropped();
  const auto first_end = raw.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos);
  const std::string first = raw.substr(0, first_end);
  // A HEAD is no route of the API: the head of its refusal, with the length its body would have.
  EXPECT_EQ(first_status_line(first), "HTTP/1.1 401 Unauthorized");
  const std::string unknown_device(
      reinterpret_cast<const char*>(
          protocol::ApiResponse::error(protocol::ErrorKind::unknown_device).body.data()),
      protocol::ApiResponse::error(protocol::ErrorKind::unknown_device).body.size());
  EXPECT_NE(first.find("Content-Length: " + std::to_string(unknown_device.size())),
            std::string::npos)
      << first;
  // The next reply follows at once: no body bytes in between.
  EXPECT_EQ(first_status_line(raw.substr(first_end + 4)), "HTTP/1.1 200 OK");
}

TEST_F(ServerLimitsTest, JsonBodiesOverTheirLimitsAreMalformedBodies) {
  start();
  TestPhone phone("phone-json-0001");
  pair(phone);
  const auto offer = ruskel::testing::PairOffer::from_url(handle_->pairing_offer(10000).url);
  ASSERT_TRUE(offer.has_value());
  TestPhone other("phone-json-0002");
  const std::string valid_pair = other.pair_body(*offer);
  const Document doc = make_document("transfer-json-01", 1000, 1000);
  const std::string valid_start = doc.start_body();
  std::string deep(17, '[');
  deep += std::string(17, ']');
  struct Case {
    const char* name;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"pairing padded past 64 KiB", "/v1/pair", valid_pair + std::string(65536, ' ')},
      {"pairing nested 17 deep", "/v1/pair", deep},
      {"start padded past 64 KiB", "/v1/transfers", valid_start + std::string(65536, ' ')},
      {"start with a key nested 17 deep", "/v1/transfers",
       valid_start.substr(0, valid_start.size() - 1) + ",\"x\":" + deep + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool pairing = c.path == "/v1/pair";
    const auto post = [&](const std::string& body) {
      return pairing ? send(PhoneRequest{"POST", c.path, {}, Bytes(body.begin(), body.end())})
                     : call(phone, "POST", c.path, as_bytes(body));
    };
    const auto malformed = post("{");
    const auto refused = post(c.body);
    ASSERT_TRUE(malformed.has_value());
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, malformed->body);
  }
  // The offer was not used up by the refusals: the valid body still pairs.
  const auto paired =
      send(PhoneRequest{"POST", "/v1/pair", {}, Bytes(valid_pair.begin(), valid_pair.end())});
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->status, 200) << paired->body;
}

}  // namespace
}  // namespace ruskel::server::testing
