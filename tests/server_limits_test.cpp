// The server's own limits, met as a hostile device on the network would meet them: over real
// loopback connections, some from other loopback addresses (127.0.0.2, 127.0.0.3) standing for
// other devices. Each test waits for what it needs with a generous upper bound.

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol.h"
#include "core/server/budget.h"
#include "core/server/pools.h"
#include "core/server/read_turns.h"
#include "core/server/work_queue.h"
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

// A connection with a request head under way: busy, not idle.
std::unique_ptr<HttpConnection> busy_connection(std::uint16_t port, const char* source) {
  auto connection = std::make_unique<HttpConnection>(port, source);
  EXPECT_TRUE(connection->send("GET /v1/hello HTTP/1.1\r\n"));
  return connection;
}

TEST_F(ServerLimitsTest, DeviceAtItsCapGivesUpItsOwnOldestConnectionBusyOrIdle) {
  // A source may hold at most a quarter of all connections: 8 in all, 2 per device.
  ServerLimits limits;
  limits.max_connections = 8;
  limits.max_connections_per_source = 2;
  start_with(limits);
  struct Case {
    const char* name;
    const char* source;
    bool busy;
  };
  const Case cases[] = {{"idle", "127.0.0.2", false}, {"busy", "127.0.0.3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(c.busy ? busy_connection(port(), c.source)
                            : std::make_unique<HttpConnection>(port(), c.source));
    }
    HttpConnection third(port(), c.source);
    const auto reply = third.exchange(hello());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(held[0]->drain_until_closed(kCloseWaitMs));
    EXPECT_EQ(held[0]->dropped(), "");
    EXPECT_FALSE(held[1]->closed_by_peer(0));
  }
}

TEST_F(ServerLimitsTest, FullServerOfBusyConnectionsGivesWayToADeviceHoldingNone) {
  ServerLimits limits;
  limits.max_connections = 8;
  limits.max_connections_per_source = 2;
  start_with(limits);
  // Five devices fill the server with requests whose heads never end.
  std::vector<std::unique_ptr<HttpConnection>> others;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.2", "127.0.0.3",
                             "127.0.0.5", "127.0.0.6", "127.0.0.6"}) {
    others.push_back(busy_connection(port(), source));
  }
  // Full: each new device costs the device holding the most (of equals, the one whose oldest
  // connection is the oldest) its oldest connection, busy or not.
  struct Newcomer {
    const char* source;
    std::size_t closed;
  };
  const Newcomer newcomers[] = {{"127.0.0.7", 0}, {"127.0.0.8", 1}, {"127.0.0.9", 6}};
  std::vector<std::unique_ptr<HttpConnection>> served;
  for (const auto& n : newcomers) {
    SCOPED_TRACE(n.source);
    served.push_back(std::make_unique<HttpConnection>(port(), n.source));
    const auto reply = served.back()->exchange(hello());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(others[n.closed]->drain_until_closed(kCloseWaitMs));
  }
  for (const std::size_t still_open : {2, 3, 4, 5, 7}) {
    EXPECT_FALSE(others[still_open]->closed_by_peer(0)) << still_open;
  }
}

TEST_F(ServerLimitsTest, ConnectionsQueuedAtTheListenerReachTheTableTogether) {
  // A device's flood queues at the listener ahead of the phone's connection while the
  // connection threads are busy. Taken in one turn, the flood's surplus gives way in the table
  // before any of it is served, and the phone is answered; taken one a turn of those threads, the
  // flood would be served first while the phone waited behind it.
  ServerLimits limits;
  limits.max_connections = 64;
  limits.max_connections_per_source = 4;
  limits.idle_timeout = 1s;  // the flood's kept connections close once answered
  start_with(limits);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::latch holding(Runtime::Pools::kConnectionThreads);
  for (int i = 0; i < Runtime::Pools::kConnectionThreads; ++i) {
    asio::post(runtime_->pools().net, [&holding, released] {
      holding.count_down();
      released.wait();
    });
  }
  holding.wait();
  const std::size_t flood_size = limits.accepted_per_turn - 1;  // the phone's is the turn's last
  std::vector<std::unique_ptr<HttpConnection>> flood;
  for (std::size_t i = 0; i < flood_size; ++i) {
    flood.push_back(std::make_unique<HttpConnection>(port(), "127.0.0.2"));
    EXPECT_TRUE(flood.back()->send(hello()));
  }
  HttpConnection phone(port());
  EXPECT_TRUE(phone.send(hello()));
  release.set_value();

  const auto reply = phone.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  // The surplus is closed unread; only the connections the table kept are answered.
  std::size_t answered = 0;
  std::size_t unread = 0;
  for (const auto& connection : flood) {
    EXPECT_TRUE(connection->drain_until_closed(kCloseWaitMs));
    answered += first_status_line(connection->dropped()) == "HTTP/1.1 200 OK" ? 1 : 0;
    unread += connection->dropped().empty() ? 1 : 0;
  }
  EXPECT_EQ(answered, limits.max_connections_per_source);
  EXPECT_EQ(unread, flood_size - limits.max_connections_per_source);
}

// A pairing body of `size` bytes: too large for the pairing route's JSON, so it is answered 400
// once read whole.
std::string oversized_pairing(std::size_t size) {
  return head("POST", "/v1/pair", "content-length: " + std::to_string(size) + "\r\n");
}

TEST_F(ServerLimitsTest, BodiesOfOneDeviceBeyondItsShareAreAllReadInTurn) {
  ServerLimits limits;
  limits.body_budget_per_source = 1024 * 1024;
  start_with(limits);
  // Sixteen bodies at once, each three quarters of the device's share, their heads all in before
  // any body byte: each is admitted whole before it is read, so the one admitted finishes and
  // makes room for the next, where room taken piecemeal would leave them all half read.
  constexpr std::size_t kSize = 768 * 1024;
  std::vector<std::unique_ptr<HttpConnection>> bodies;
  for (int i = 0; i < 16; ++i) {
    bodies.push_back(std::make_unique<HttpConnection>(port(), "127.0.0.2"));
    ASSERT_TRUE(bodies.back()->send(oversized_pairing(kSize)));
  }
  std::vector<std::optional<HttpResponse>> replies(bodies.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    senders.emplace_back([&, i] { replies[i] = bodies[i]->exchange(std::string(kSize, ' ')); });
  }
  // A phone elsewhere pairs meanwhile.
  TestPhone phone("phone-budget-001");
  pair(phone);
  for (auto& sender : senders) {
    sender.join();
  }
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400) << reply->body;
  }
}

// The budget's order of admission, without connections: two devices, a and b.
class BodyBudgetTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  const Strand strand = asio::make_strand(io_);
  const asio::ip::address a = asio::ip::make_address("127.0.0.2");
  const asio::ip::address b = asio::ip::make_address("127.0.0.3");
};

TEST_F(BodyBudgetTest, NextAdmittedIsTheFirstBodyOfTheDeviceHoldingTheLeast) {
  BodyBudget budget(1000, 600, 0);
  const auto a0 = budget.enqueue(a, 200, strand);
  const auto a1 = budget.enqueue(a, 300, strand);
  const auto a2 = budget.enqueue(a, 300, strand);  // beyond a's share
  const auto b0 = budget.enqueue(b, 600, strand);  // beyond the total
  EXPECT_TRUE(budget.admitted(*a0));
  EXPECT_TRUE(budget.admitted(*a1));
  EXPECT_FALSE(budget.admitted(*a2));
  EXPECT_FALSE(budget.admitted(*b0));
  // Memory beyond an admission is not taken while a body waits.
  EXPECT_FALSE(budget.try_take(b, 1));

  // a1 is done: b holds nothing, so its body goes before a's earlier one, which then has to wait
  // for room in the total.
  budget.release(a, 300);
  EXPECT_TRUE(budget.admitted(*b0));
  EXPECT_FALSE(budget.admitted(*a2));
  budget.release(a, 200);
  EXPECT_TRUE(budget.admitted(*a2));
  EXPECT_TRUE(budget.withdraw(a2));
  EXPECT_TRUE(budget.try_take(a, 100));
}

TEST_F(BodyBudgetTest, BodyLargerThanAShareIsAdmittedAloneAndAWithdrawnOneMakesWayForTheNext) {
  BodyBudget budget(1000, 100, 0);
  const auto large = budget.enqueue(a, 300, strand);
  EXPECT_TRUE(budget.admitted(*large));
  const auto small = budget.enqueue(a, 50, strand);
  EXPECT_FALSE(budget.admitted(*small));
  const auto whole = budget.enqueue(b, 1000, strand);  // larger than the total: waits for none held
  const auto after = budget.enqueue(b, 10, strand);
  EXPECT_FALSE(budget.admitted(*whole));
  EXPECT_FALSE(budget.admitted(*after));
  EXPECT_FALSE(budget.withdraw(whole));  // its connection ended while it waited
  EXPECT_TRUE(budget.admitted(*after));
  budget.release(a, 300);
  EXPECT_TRUE(budget.admitted(*small));
}

TEST_F(BodyBudgetTest, LastRoomOfTheTotalGoesOnlyToADeviceHoldingNothing) {
  const auto c = asio::ip::make_address("127.0.0.4");
  BodyBudget budget(1000, 600, 300);
  EXPECT_TRUE(budget.admitted(*budget.enqueue(a, 400, strand)));
  EXPECT_TRUE(budget.admitted(*budget.enqueue(a, 200, strand)));  // 600: below the kept room
  EXPECT_TRUE(budget.admitted(*budget.enqueue(b, 200, strand)));  // b held nothing: 800
  const auto b1 = budget.enqueue(b, 100, strand);                 // b holds: waits
  EXPECT_FALSE(budget.admitted(*b1));
  EXPECT_TRUE(budget.admitted(*budget.enqueue(c, 100, strand)));  // c holds nothing: 900
  EXPECT_FALSE(budget.admitted(*b1));
  EXPECT_FALSE(budget.try_take(c, 1));  // room beyond an admission: b1 waits
  budget.release(a, 400);
  EXPECT_TRUE(budget.admitted(*b1));
}

TEST(WorkQueueTest, EachDeviceTakesItsTurnInsteadOfQueueingBehindAnothersTasks) {
  asio::thread_pool pool(1);
  auto queue = std::make_shared<WorkQueue>(pool, 1, 1);
  const auto a = asio::ip::make_address("127.0.0.2");
  const auto b = asio::ip::make_address("127.0.0.3");
  std::promise<void> release;
  queue->post(a, [held = release.get_future()] { held.wait(); });  // the only thread, taken
  std::mutex mutex;
  std::string order;
  constexpr int kFlood = 40;
  std::latch done(kFlood + 1);
  const auto task = [&](char device) {
    return [&, device] {
      std::lock_guard lock(mutex);
      order += device;
      done.count_down();
    };
  };
  for (int i = 0; i < kFlood; ++i) {
    queue->post(a, task('a'));
  }
  queue->post(b, task('b'));
  release.set_value();
  done.wait();
  // a's first task had its turn first; b's comes next, not after all forty.
  EXPECT_EQ(order.find('b'), 1U) << order;
  pool.join();
}

// The same devices, taking turns at reading.
class ReadTurnsTest : public BodyBudgetTest {
 protected:
  std::shared_ptr<ReadTurns::Waiter> waiter(const asio::ip::address& source) {
    return turns->enqueue(source, std::make_shared<asio::steady_timer>(strand));
  }
  // Ends the current read and runs what queued behind it, the hand-over last.
  void end_read() {
    turns->done();
    io_.restart();
    io_.poll();
  }

  std::shared_ptr<ReadTurns> turns = std::make_shared<ReadTurns>(io_.get_executor());
};

TEST_F(ReadTurnsTest, ReadsTakeTurnsPerDeviceNotPerConnection) {
  EXPECT_TRUE(waiter(a)->granted);  // free: taken at once
  std::vector<std::shared_ptr<ReadTurns::Waiter>> queued;
  for (int i = 0; i < 8; ++i) {
    queued.push_back(waiter(a));  // one device, eight connections with bytes waiting
  }
  const auto phone = waiter(b);
  const auto withdrawn = waiter(a);
  EXPECT_FALSE(turns->withdraw(withdrawn));  // its connection ended while it waited
  EXPECT_FALSE(phone->granted);

  // a's first waiter was in rotation first; b's read comes next, not after all of a's.
  end_read();
  EXPECT_TRUE(queued[0]->granted);
  EXPECT_FALSE(phone->granted);
  end_read();
  EXPECT_TRUE(turns->granted(*phone));
  EXPECT_FALSE(queued[1]->granted);
  EXPECT_TRUE(turns->withdraw(phone));  // granted: the turn is its to end
  end_read();
  EXPECT_TRUE(queued[1]->granted);
  for (std::size_t i = 2; i < queued.size(); ++i) {
    end_read();
    EXPECT_TRUE(queued[i]->granted);
  }
  end_read();
  EXPECT_FALSE(withdrawn->granted);
  EXPECT_TRUE(waiter(b)->granted);  // nobody waits: taken at once again
}

TEST_F(ReadTurnsTest, ATurnPassesOnOnlyAfterWhatQueuedDuringTheReadHasRun) {
  EXPECT_TRUE(waiter(a)->granted);
  // Queued while the read ran: another connection of a's turning readable, then a phone's
  // request. The phone's is served before a's next read, though nobody else waits for the turn.
  std::shared_ptr<ReadTurns::Waiter> next;
  bool before_next_read = false;
  asio::post(io_, [&] { next = waiter(a); });
  asio::post(io_, [&] { before_next_read = !next->granted; });
  turns->done();
  io_.poll();
  EXPECT_TRUE(before_next_read);
  EXPECT_TRUE(next->granted);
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
