#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "core/protocol.h"
#include "tests/server_fixture.h"

namespace ruskel::server::testing {
namespace {

using ruskel::testing::wire;

constexpr std::string_view kTooLarge =
    R"({"error":"too_large","message":"This file is too large."})";
constexpr std::string_view kInternal =
    R"({"error":"internal","message":"Something went wrong on the laptop."})";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class HttpServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    start();
  }
};

TEST_F(HttpServerTest, DocumentTravelsFromPairingToTheFolder) {
  TestPhone phone("phone-road-0001", "Pixel");
  pair(phone);
  const Document doc = make_document("transfer-road-1", 5 * 65536 + 1234, 65536);
  start_transfer(phone, doc);

  // Chunks from four threads, in a shuffled order, two of them twice.
  std::vector<std::uint64_t> order;
  for (std::uint64_t i = 0; i < doc.total_chunks(); ++i) {
    order.push_back(i);
  }
  order.push_back(2);
  order.push_back(0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<PhoneRequest> requests;
  for (auto index : order) {
    const Bytes sealed =
        phone.encrypt_chunk(doc.transfer_id, index, doc.total_chunks(), doc.chunk(index));
    requests.push_back(phone.request(
        "PUT", "/v1/transfers/" + doc.transfer_id + "/chunks/" + std::to_string(index), sealed,
        now()));
  }
  std::vector<std::future<std::optional<HttpResponse>>> replies;
  for (const auto& request : requests) {
    replies.push_back(std::async(std::launch::async, [&] { return send(request); }));
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto reply = replies[i].get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_TRUE(phone.verify_reply(reply->status, requests[i].headers[2].second,
                                   as_bytes(reply->body), reply->header("x-ruskel-sig")));
  }

  const auto done = call(phone, "POST", "/v1/transfers/" + doc.transfer_id + "/complete");
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->status, 200) << done->body;
  const std::string saved = read_file(destination() / doc.filename);
  EXPECT_EQ(saved, std::string(doc.content.begin(), doc.content.end()));
  // The reply left after the listeners had seen the saved file.
  const auto types = events_->types();
  EXPECT_NE(std::find(types.begin(), types.end(), "fileSaved"), types.end());
}

TEST_F(HttpServerTest, BodyLimitIsExactlyTheBridgeLimit) {
  TestPhone phone("phone-limit-001");
  pair(phone);
  const Bytes at_limit(protocol::kBodyLimit, 'x');
  const auto accepted = call(phone, "GET", "/v1/status", at_limit);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->status, 200) << accepted->body;

  // One byte more is refused as soon as the length is known; the rest is read and dropped.
  const Bytes over(protocol::kBodyLimit + 1, 'x');
  HttpConnection connection(port());
  const std::string bytes = wire(phone.request("GET", "/v1/status", over, now()));
  ASSERT_TRUE(connection.send(bytes));
  const auto refused = connection.receive();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, kTooLarge);
  EXPECT_EQ(refused->count("x-ruskel-sig"), 0U);
  EXPECT_EQ(refused->header("content-type"), "application/json");
  EXPECT_TRUE(connection.closed_by_peer(30000));

  // The same without a length up front: a chunked body that grows past the limit.
  HttpConnection chunked(port());
  std::string head =
      "PUT /v1/transfers/x/chunks/0 HTTP/1.1\r\nhost: a\r\n"
      "transfer-encoding: chunked\r\n\r\n";
  const std::string piece(1 << 20, 'y');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  std::string body;
  for (int i = 0; i < 9; ++i) {
    body += size_line + piece + "\r\n";
  }
  ASSERT_TRUE(chunked.send(head));
  chunked.send(body);  // the server may close before it has read everything
  const auto chunked_reply = chunked.receive();
  ASSERT_TRUE(chunked_reply.has_value());
  EXPECT_EQ(chunked_reply->status, 413);
  EXPECT_EQ(chunked_reply->body, kTooLarge);
}

TEST_F(HttpServerTest, HeadersReachTheDispatcherByTheBridgeRules) {
  TestPhone phone("phone-head-0001");
  pair(phone);
  struct Case {
    const char* name;
    PhoneRequest request;
    std::vector<std::pair<std::string, std::string>> before;  // sent ahead of the request's own
    std::vector<std::pair<std::string, std::string>> after;   // sent after them
    std::uint16_t status;
    std::string reply_nonce;  // the nonce the reply is signed over
  };
  const std::int64_t t = now();
  auto capitalised = phone.request("GET", "/v1/status", {}, t, "caps");
  for (auto& [name, value] : capitalised.headers) {
    name = "X-Ruskel" + name.substr(8);
    std::transform(name.begin() + 9, name.begin() + 10, name.begin() + 9, ::toupper);
  }
  auto padded = phone.request("GET", "/v1/status", {}, t, "padded");
  padded.headers[1].second = "  " + padded.headers[1].second + "  ";
  auto no_nonce = phone.request("GET", "/v1/status", {}, t, "");
  std::erase_if(no_nonce.headers, [](const auto& h) { return h.first == "x-ruskel-nonce"; });
  const std::array cases{
      // The second of two values wins...
      Case{"repeated",
           phone.request("GET", "/v1/status", {}, t, "second"),
           {{"x-ruskel-nonce", "first"}},
           {},
           200,
           "second"},
      // ...unless it carries a byte outside 0x20-0x7E: then the first stays.
      Case{"repeated-8bit",
           phone.request("GET", "/v1/status", {}, t, "first"),
           {},
           {{"x-ruskel-nonce", "caf\xe9"}},
           200,
           "first"},
      // A header whose only value is refused is absent: an empty nonce is bad_request.
      Case{"only-8bit", no_nonce, {}, {{"x-ruskel-nonce", "\xe9t\xe9"}}, 400, ""},
      Case{"capitals", capitalised, {}, {}, 200, "caps"},
      // The HTTP layer drops the whitespace around a value; the signature covers the rest.
      Case{"padded", padded, {}, {}, 200, "padded"},
      // The query stays in the path: signed with it, it verifies and is an unknown route.
      Case{
          "query", phone.request("GET", "/v1/status?full=1", {}, t, "query"), {}, {}, 404, "query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = wire(c.request, c.after);
    std::string extra;
    for (const auto& [name, value] : c.before) {
      extra += name + ": " + value + "\r\n";
    }
    bytes.insert(bytes.find("\r\n") + 2, extra);
    HttpConnection connection(port());
    const auto reply = connection.exchange(bytes);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << reply->body;
    EXPECT_EQ(reply->count("x-ruskel-sig"), 1U);
    EXPECT_TRUE(phone.verify_reply(reply->status, c.reply_nonce, as_bytes(reply->body),
                                   reply->header("x-ruskel-sig")));
  }
}

TEST_F(HttpServerTest, RepliesCarryContentTypeAndOnlySignedOnesASignature) {
  TestPhone phone("phone-sign-0001");
  pair(phone);
  const auto hello = send(PhoneRequest{"GET", "/v1/hello", {}, {}});
  const auto hello_query = send(PhoneRequest{"GET", "/v1/hello?x=1", {}, {}});
  const auto status = call(phone, "GET", "/v1/status");
  ASSERT_TRUE(hello && hello_query && status);
  EXPECT_EQ(hello->status, 200);
  // With its query the path is no longer the hello route: verified, and unknown as a phone.
  EXPECT_EQ(hello_query->status, 401);
  EXPECT_NE(hello_query->body.find("unknown_device"), std::string::npos);
  EXPECT_EQ(status->status, 200);
  for (const auto* reply : {&*hello, &*hello_query, &*status}) {
    EXPECT_EQ(reply->count("content-type"), 1U);
    EXPECT_EQ(reply->header("content-type"), "application/json");
  }
  EXPECT_EQ(hello->count("x-ruskel-sig"), 0U);
  EXPECT_EQ(hello_query->count("x-ruskel-sig"), 0U);
  EXPECT_EQ(status->count("x-ruskel-sig"), 1U);
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  HttpConnection connection(port());
  for (int i = 0; i < 3; ++i) {
    const auto reply = connection.exchange("GET /v1/hello HTTP/1.1\r\nhost: a\r\n\r\n");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
}

TEST_F(HttpServerTest, RequestsSentBackToBackKeepTheirOwnBodies) {
  // One write with a small body, a large one, a smaller one in the large one's reused memory and
  // a request without a body: a body read straight from the socket must end where its length
  // says, leaving the next request's bytes to the next request.
  TestPhone phone("phone-pipe-0001");
  pair(phone);
  const Document doc = make_document("transfer-pipe-1", 200000 + 150000, 200000);
  std::vector<PhoneRequest> requests{
      phone.request("POST", "/v1/transfers", as_bytes(doc.start_body()), now())};
  for (std::uint64_t index = 0; index < doc.total_chunks(); ++index) {
    requests.push_back(phone.request(
        "PUT", "/v1/transfers/" + doc.transfer_id + "/chunks/" + std::to_string(index),
        phone.encrypt_chunk(doc.transfer_id, index, doc.total_chunks(), doc.chunk(index)), now()));
  }
  requests.push_back(
      phone.request("POST", "/v1/transfers/" + doc.transfer_id + "/complete", {}, now()));
  std::string bytes;
  for (const auto& request : requests) {
    bytes += wire(request);
  }
  HttpConnection connection(port());
  ASSERT_TRUE(connection.send(bytes));
  for (const auto& request : requests) {
    const auto reply = connection.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200) << request.path << ": " << reply->body;
  }
  EXPECT_EQ(read_file(destination() / doc.filename),
            std::string(doc.content.begin(), doc.content.end()));
}

TEST_F(HttpServerTest, EmptyBodiesWithTheNextRequestBehindThemInTheSameWrite) {
  // The bytes read with the head belong to the next request when the body is empty: none of them
  // is the body's, and its memory is never made.
  const std::string hello = "GET /v1/hello HTTP/1.1\r\nhost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;
    std::vector<std::uint16_t> statuses;  // the replies to the first request, then to the hello
  };
  const std::array cases{
      Case{"hello with a length of 0",
           "GET /v1/hello HTTP/1.1\r\nhost: a\r\ncontent-length: 0\r\n\r\n",
           {200, 200}},
      // An empty pairing body is not JSON.
      Case{"pairing with a length of 0",
           "POST /v1/pair HTTP/1.1\r\nhost: a\r\ncontent-length: 0\r\n\r\n",
           {400, 200}},
      Case{"pairing with a length of 0 that asks to go on",
           "POST /v1/pair HTTP/1.1\r\nhost: a\r\ncontent-length: 0\r\nexpect: 100-continue\r\n\r\n",
           {100, 400, 200}},
      Case{"pairing with an empty chunked body",
           "POST /v1/pair HTTP/1.1\r\nhost: a\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n",
           {400, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.first + hello));
    for (const std::uint16_t status : c.statuses) {
      const auto reply = connection.receive();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, status) << reply->body;
    }
  }
}

TEST_F(HttpServerTest, SignedBodySentInPiecesIsCheckedAsAWhole) {
  // The body's digest is taken while the body arrives: a chunked body in pieces of every size,
  // sent in separate writes, must be checked as the bytes the phone signed, no more, no less.
  TestPhone phone("phone-chunked-1");
  pair(phone);
  const Document doc = make_document("transfer-chunked-1", 300000, 300000);
  start_transfer(phone, doc);
  const auto chunked_upload = [&](Bytes body, bool tamper) {
    PhoneRequest request =
        phone.request("PUT", "/v1/transfers/" + doc.transfer_id + "/chunks/0", body, now());
    if (tamper) {
      request.body[request.body.size() / 2] ^= 1;
    }
    std::string head = wire(request);
    head.erase(head.find("content-length: "));
    head += "transfer-encoding: chunked\r\n\r\n";
    const auto piece_of = [&](std::size_t at, std::size_t length) {
      std::ostringstream piece;
      piece << std::hex << length << "\r\n"
            << as_text(ByteView(request.body).subspan(at, length)) << "\r\n";
      return piece.str();
    };
    HttpConnection connection(port());
    EXPECT_TRUE(connection.send(head));
    std::size_t at = 0;
    for (const std::size_t length : {std::size_t{1}, std::size_t{70000}, std::size_t{100}}) {
      EXPECT_TRUE(connection.send(piece_of(at, length)));
      at += length;
    }
    EXPECT_TRUE(connection.send(piece_of(at, request.body.size() - at) + "0\r\n\r\n"));
    return connection.receive();
  };
  const Bytes sealed = phone.encrypt_chunk(doc.transfer_id, 0, 1, doc.chunk(0));

  const auto tampered = chunked_upload(sealed, true);
  ASSERT_TRUE(tampered.has_value());
  EXPECT_EQ(tampered->status, 400);
  EXPECT_NE(tampered->body.find("bad_body_hash"), std::string::npos) << tampered->body;

  const auto whole = chunked_upload(sealed, false);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200) << whole->body;
  const auto done = call(phone, "POST", "/v1/transfers/" + doc.transfer_id + "/complete");
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(read_file(destination() / doc.filename),
            std::string(doc.content.begin(), doc.content.end()));
}

TEST_F(HttpServerTest, MethodTextAndExpectContinueAsClientsSendThem) {
  // The method goes to the dispatcher as sent, which matches it without regard to case.
  const auto lower = send(PhoneRequest{"get", "/v1/hello", {}, {}});
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower->status, 200);

  // A client that asks before sending its body gets the go-ahead, then the answer.
  TestPhone phone("phone-expect-01");
  pair(phone);
  const std::string body = "0123456789";
  const std::string bytes =
      wire(phone.request("GET", "/v1/status", as_bytes(body), now()), {{"expect", "100-continue"}});
  const std::size_t head_end = bytes.find("\r\n\r\n") + 4;
  HttpConnection connection(port());
  ASSERT_TRUE(connection.send(bytes.substr(0, head_end)));
  const auto go_on = connection.receive();
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(connection.send(bytes.substr(head_end)));
  const auto reply = connection.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200) << reply->body;
}

TEST_F(HttpServerTest, MalformedRequestIsRefusedByTheHttpLayer) {
  HttpConnection connection(port());
  const auto reply =
      connection.exchange("GET /v1/hello HTTP/1.1\r\nhost: a\r\nx-a: b\x01c\r\n\r\n");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 400);
}

TEST_F(HttpServerTest, BodyLengthOnlyFromAChunkedFinalCoding) {
  // A body's length is known only when chunked is its one transfer coding: any other final coding
  // leaves it unknown (400), and a coding under chunked would have to be undone (501). Either is
  // answered and the connection closed, its body never read as a next request.
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
    std::uint16_t status;
  };
  const std::array cases{
      Case{"gzip", "transfer-encoding: gzip\r\n", 400},
      Case{"chunked then gzip", "transfer-encoding: chunked, gzip\r\n", 400},
      Case{"xchunked", "transfer-encoding: xchunked\r\n", 400},
      Case{"identity", "transfer-encoding: identity\r\n", 400},
      Case{"empty", "transfer-encoding: \r\n", 400},
      Case{"chunked twice", "transfer-encoding: chunked, chunked\r\n", 400},
      Case{"chunked with a parameter", "transfer-encoding: chunked;a=1\r\n", 400},
      Case{"gzip with a length", "transfer-encoding: gzip\r\ncontent-length: 19\r\n", 400},
      Case{"chunked with a length", "transfer-encoding: chunked\r\ncontent-length: 19\r\n", 400},
      Case{"a length, then chunked", "content-length: 19\r\ntransfer-encoding: chunked\r\n", 400},
      Case{"gzip then chunked", "transfer-encoding: gzip, chunked\r\n", 501},
      Case{"gzip and chunked in two fields",
           "transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n", 501},
      Case{"chunked", "transfer-encoding: chunked\r\n", 200},
      Case{"chunked in capitals", "transfer-encoding: CHUNKED\r\n", 200},
      Case{"chunked after an empty element", "transfer-encoding: , chunked\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(port());
    const auto reply = connection.exchange("GET /v1/hello HTTP/1.1\r\nhost: a\r\n" + c.fields +
                                           "\r\n" + chunked_body);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (c.status == 200) {
      const auto next = connection.exchange("GET /v1/hello HTTP/1.1\r\nhost: a\r\n\r\n");
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->status, 200);
    } else {
      EXPECT_EQ(reply->body, "");
      EXPECT_EQ(reply->header("connection"), "close");
      EXPECT_TRUE(connection.drain_until_closed(30000));
      EXPECT_EQ(connection.dropped(), "");
    }
  }
}

TEST_F(HttpServerTest, FailingRequestAnswersInternalAndTheNextIsServed) {
  auto fail_next = std::make_shared<std::atomic<bool>>(true);
  auto after = std::make_shared<EventLog>();
  engine_->add_listener([fail_next](const companion::CoreEvent&) {
    if (fail_next->exchange(false)) {
      throw std::runtime_error("listener broke");
    }
  });
  engine_->add_listener([after](const companion::CoreEvent& e) { after->add(e); });

  TestPhone phone("phone-fail-0001");
  const auto offer = ruskel::testing::PairOffer::from_url(handle_->pairing_offer(10000).url);
  const std::string body = phone.pair_body(*offer);
  const auto failed = send(PhoneRequest{"POST", "/v1/pair", {}, Bytes(body.begin(), body.end())});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, kInternal);
  EXPECT_EQ(failed->count("x-ruskel-sig"), 0U);
  EXPECT_TRUE(after->types().empty());  // the request's events stopped with it

  const auto next = send(PhoneRequest{"GET", "/v1/hello", {}, {}});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
}

TEST_F(HttpServerTest, StopLetsARequestInFlightFinishAndClosesTheRest) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  engine_->add_listener([&](const companion::CoreEvent& e) {
    if (companion::event_type(e) != std::string("phonePaired")) {
      return;
    }
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });

  HttpConnection idle(port());
  ASSERT_TRUE(idle.exchange("GET /v1/hello HTTP/1.1\r\nhost: a\r\n\r\n").has_value());

  TestPhone phone("phone-stop-0001");
  const auto offer = ruskel::testing::PairOffer::from_url(handle_->pairing_offer(10000).url);
  const std::string body = phone.pair_body(*offer);
  HttpConnection busy(port());
  ASSERT_TRUE(
      busy.send(wire(PhoneRequest{"POST", "/v1/pair", {}, Bytes(body.begin(), body.end())})));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; }));
  }

  handle_->stop();
  EXPECT_TRUE(idle.closed_by_peer(30000));
  EXPECT_FALSE(HttpConnection(port()).connected());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  const auto reply = busy.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(phone.finish_pairing(reply->body));
  EXPECT_TRUE(busy.closed_by_peer(30000));
  handle_->stop();  // a second stop changes nothing
}

}  // namespace
}  // namespace ruskel::server::testing
