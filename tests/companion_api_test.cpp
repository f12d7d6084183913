/*
 * Exercises the companion's phone API through the EngineTest fixture, with phone_ paired before
 * each ApiTest. Requests go either through call, which signs them properly, or through forged,
 * which signs chosen header texts. A single header can then be removed or changed to reach one
 * check of the verification chain. The tests pin the order of those checks, the time and nonce
 * bounds, replay memory and the exact bytes of replies. They also cover throttled writes, path
 * shapes, unpairing, phones whose keys are still waiting, engine faults and pruning of the nonce
 * memory.
 */
#include <array>

#include "tests/companion_fixture.h"

namespace ruskel::companion::testing {
namespace {

class ApiTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    pair(phone_);
  }

  // A request signed over exactly these header texts.
  protocol::ApiRequest forged(const std::string& method, const std::string& path,
                              const std::string& time, const std::string& nonce,
                              std::string_view body = {}) {
    // The signed text is the protocol tag, upper-cased method, path, phone id, time, nonce and hex
    // body digest, one per line. Only the signed text is upper-cased; the request keeps the method
    // as given, so a request sent as "get" still verifies, as the transfer-path test expects.
    const std::string digest = TestPhone::sha256_hex(as_bytes(body));
    std::string upper = method;
    for (auto& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string text = "RUSKEL-REQ-1\n" + upper + "\n" + path + "\n" + phone_.id() + "\n" +
                             time + "\n" + nonce + "\n" + digest;
    return protocol::ApiRequest{method,
                                path,
                                Bytes(body.begin(), body.end()),
                                {{"x-ruskel-phone", phone_.id()},
                                 {"x-ruskel-time", time},
                                 {"x-ruskel-nonce", nonce},
                                 {"x-ruskel-body-sha256", digest},
                                 {"x-ruskel-sig", TestPhone::sign(phone_.mac_key(), text)}}};
  }
  std::string error_code_of(const Reply& reply) {
    const auto at = reply.body.find(R"("error":")");
    if (at == std::string::npos)
      return "";
    // 9 is the length of the searched text, so start is the code's first character. A body without
    // an error field gives an empty string.
    const auto start = at + 9;
    return reply.body.substr(start, reply.body.find('"', start) - start);
  }

  TestPhone phone_{"phone-0001", "Pixel 8"};
};

TEST_F(ApiTest, HelloIsUnsignedAndNeedsNoHeaders) {
  // The lower-case method is accepted, and the reply is unsigned because hello needs no phone.
  const auto reply = send(protocol::ApiRequest{"get", "/v1/hello", {}, {}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.signature);
  EXPECT_EQ(reply.body, R"({"app":"ruskel-companion","v":1,"companionId":")" +
                            engine_->companion_id() + R"(","companionName":"Office Mac"})");
  // With a query or a trailing slash it is another path: verified, and unknown here.
  EXPECT_EQ(send(protocol::ApiRequest{"GET", "/v1/hello/", {}, {}}).status, 401);
  const auto trailing = call(phone_, "GET", "/v1/hello/");
  EXPECT_EQ(trailing.status, 404);
  EXPECT_EQ(trailing.body, R"({"error":"bad_request","message":"Unknown endpoint"})");
}

TEST_F(ApiTest, VerificationChainRejectsInItsOrder) {
  const std::string now_text = std::to_string(now());
  struct Case {
    std::string name;
    std::function<protocol::ApiRequest()> make;
    std::uint16_t status;
    std::string error;
    bool is_signed;
  };
  // Each case breaks one step and expects that step's status, code and whether the reply is
  // signed. Rejections made before the phone is known go unsigned because there is no key to sign
  // with. Later ones are signed over the request's nonce.
  const std::vector<Case> cases{
      {"no protocol header",
       [] {
         return protocol::ApiRequest{"GET", "/v1/status", {}, {}};
       },
       401, "unknown_device", false},
      {"unknown phone",
       [&] {
         auto r = forged("GET", "/v1/status", now_text, "n1");
         r.headers["x-ruskel-phone"] = "phone-9999";
         return r;
       },
       401, "unknown_device", false},
      {"no time",
       [&] {
         auto r = forged("GET", "/v1/status", "", "n1");
         r.headers.erase("x-ruskel-time");
         return r;
       },
       401, "clock_skew", true},
      {"inf", [&] { return forged("GET", "/v1/status", "inf", "n1"); }, 401, "clock_skew", true},
      {"NaN", [&] { return forged("GET", "/v1/status", "NaN", "n1"); }, 401, "clock_skew", true},
      {"huge exponent", [&] { return forged("GET", "/v1/status", "1e400", "n1"); }, 401,
       "clock_skew", true},
      {"300000.5 ahead",
       [&] { return forged("GET", "/v1/status", std::to_string(now() + 300000) + ".5", "n1"); },
       401, "clock_skew", true},
      {"skew wins over a bad signature",
       [&] {
         // Time 5 is far in the past and the signature is junk, yet the answer is clock_skew,
         // because time is checked before the signature.
         auto r = forged("GET", "/v1/status", "5", "n1");
         r.headers["x-ruskel-sig"] = "AAAA";
         return r;
       },
       401, "clock_skew", true},
      {"digest in capitals",
       [&] {
         // The digest header must match exactly, so the right digest written in upper-case hex is
         // refused.
         auto r = forged("GET", "/v1/status", now_text, "n1");
         auto& digest = r.headers["x-ruskel-body-sha256"];
         for (auto& c : digest)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return r;
       },
       400, "bad_body_hash", true},
      {"body changed",
       [&] {
         auto r = forged("POST", "/v1/transfers", now_text, "n1", "{}");
         r.body = Bytes{'[', ']'};
         return r;
       },
       400, "bad_body_hash", true},
      {"signature over another path",
       [&] {
         // The request is signed as GET /v1/status but sent as POST /v1/unpair, which shows that
         // the signature covers both method and path.
         auto r = forged("GET", "/v1/status", now_text, "n1");
         r.path = "/v1/unpair";
         r.method = "POST";
         return r;
       },
       401, "bad_signature", true},
      {"no signature",
       [&] {
         auto r = forged("GET", "/v1/status", now_text, "n1");
         r.headers.erase("x-ruskel-sig");
         return r;
       },
       401, "bad_signature", true},
      {"empty nonce", [&] { return forged("GET", "/v1/status", now_text, ""); }, 400, "bad_request",
       true},
      {"nonce of 129 bytes",
       [&] { return forged("GET", "/v1/status", now_text, std::string(129, 'n')); }, 400,
       "bad_request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = c.make();
    const auto reply = send(request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(error_code_of(reply), c.error);
    EXPECT_EQ(reply.signature.has_value(), c.is_signed);
    if (reply.signature) {
      EXPECT_TRUE(phone_.verify_reply(reply.status, request.header("x-ruskel-nonce"),
                                      as_bytes(reply.body), *reply.signature));
    }
  }
  // None of them was remembered: the nonce still works.
  EXPECT_EQ(send(forged("GET", "/v1/status", now_text, "n1")).status, 200);
}

TEST_F(ApiTest, TimeAndNonceBoundaries) {
  struct Case {
    std::string time;
    std::string nonce;
  };
  // Each case has its own nonce so that none is refused as a replay. Both ends of the 300000 ms
  // window pass, a time in exponent form reads as a number, and 128 bytes is the longest nonce
  // accepted.
  const std::array<Case, 5> accepted{{
      {" " + std::to_string(now()) + "\t", "a"},  // trimmed to read, signed untrimmed
      {std::to_string(now() + 300000), "b"},
      {std::to_string(now() - 300000), "c"},
      {std::to_string(now()) + ".0e0", "d"},
      {std::to_string(now()), std::string(128, 'e')},
  }};
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.time);
    const auto reply = send(forged("GET", "/v1/status", c.time, c.nonce));
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  // Nonce "a" was accepted above at this same time. It is refused for 600000 ms after that, the
  // boundary included, and accepted one millisecond later.
  EXPECT_EQ(error_code_of(send(forged("GET", "/v1/status", std::to_string(now()), "a"))), "replay");
  advance(600000);
  EXPECT_EQ(error_code_of(send(forged("GET", "/v1/status", std::to_string(now()), "a"))), "replay");
  advance(1);
  EXPECT_EQ(send(forged("GET", "/v1/status", std::to_string(now()), "a")).status, 200);
}

TEST_F(ApiTest, StatusReplyWritesItsKeysInByteOrder) {
  // The body is compared whole with its keys in byte order, accepting first, so any change in key
  // order or spacing fails here.
  const auto reply = call(phone_, "GET", "/v1/status");
  EXPECT_EQ(reply.body, R"({"accepting":true,"companionId":")" + engine_->companion_id() +
                            R"(","companionName":"Office Mac","folderLabel":")" +
                            destination().string() + R"(","version":"0.1.0"})");
  engine_->set_paused(true);
  EXPECT_NE(call(phone_, "GET", "/v1/status").body.find(R"("accepting":false)"), std::string::npos);
}

TEST_F(ApiTest, LastSeenIsWrittenAtMostOnceAMinute) {
  const auto saved_last_seen = [&] {
    const auto text = read_text(data() / "pairings.json");
    // 16 is the length of the searched key with its quotes, colon and space, so the number is read
    // from just after it.
    const auto at = text.find("\"lastSeenAtMs\": ") + 16;
    return std::stoll(text.substr(at));
  };
  // Pairing wrote this time. The file is rewritten only once more than 60000 ms have passed since
  // the last write, while the value in memory follows every request.
  const std::int64_t paired = now();
  advance(30000);
  call(phone_, "GET", "/v1/status");
  EXPECT_EQ(saved_last_seen(), paired);
  EXPECT_EQ(with_state(*engine_,
                       [&](CompanionState& s) {
                         return *s.pairings.at("phone-0001").meta.last_seen_at_ms;
                       }),
            now());
  advance(30000);  // exactly 60000 after the last write
  call(phone_, "GET", "/v1/status");
  EXPECT_EQ(saved_last_seen(), paired);
  advance(1);
  call(phone_, "GET", "/v1/status");
  EXPECT_EQ(saved_last_seen(), now());
}

TEST_F(ApiTest, RevokedPhoneIsRefusedSigned) {
  // The phone stays known, so the 403 can be signed.
  with_state(*engine_, [](CompanionState& s) { s.pairings.at("phone-0001").meta.revoked = true; });
  const auto reply = call(phone_, "GET", "/v1/status");
  EXPECT_EQ(reply.status, 403);
  EXPECT_TRUE(reply.signature);
}

TEST_F(ApiTest, TransferPathsAreShapedBeforeTheLookup) {
  upload(phone_, make_document("transfer-01", "Scan", 3, 4));
  struct Case {
    std::string method;
    std::string path;
    std::uint16_t status;
  };
  // Malformed shapes, unknown transfers and wrong methods all answer 404. Only the lower-case get
  // on the known transfer succeeds, because methods are compared without regard to case.
  const std::array<Case, 12> cases{{
      {"GET", "/v1/transfers/", 404},
      {"PUT", "/v1/transfers/transfer-01/chunks/+3", 404},
      {"PUT", "/v1/transfers/transfer-01/chunks/", 404},
      {"POST", "/v1/transfers/transfer-01/finish", 404},
      {"POST", "/v1/transfers/unknown-1/finish", 404},
      {"GET", "/v1/transfers/transfer-01/complete", 404},  // known: the method is wrong
      {"GET", "/v1/transfers/unknown-1/complete", 404},    // unknown transfer
      {"GET", "/v1/transfers/%FF", 404},
      {"GET", "/v1/transfers/transfer-01/", 404},
      {"GET", "/v1/transfers/..%2F..%2Fetc", 404},
      {"PATCH", "/v1/transfers/transfer-01", 404},
      {"get", "/v1/transfers/transfer-01", 200},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto reply = call(phone_, c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
  // The bodies tell the two complete paths apart: the known transfer gets the unknown-endpoint
  // answer, and the unknown one gets unknown_transfer.
  EXPECT_EQ(call(phone_, "GET", "/v1/transfers/transfer-01/complete").body,
            R"({"error":"bad_request","message":"Unknown endpoint"})");
  EXPECT_EQ(call(phone_, "GET", "/v1/transfers/unknown-1/complete").body,
            R"({"error":"unknown_transfer","message":"Unknown transfer."})");
}

TEST_F(ApiTest, UnpairForgetsThePhoneItsTransfersAndKeys) {
  upload(phone_, make_document("transfer-01", "Scan", 10, 4));
  // Unpairing removes the phone's partial uploads, its pairing and its secrets, and emits only
  // phonesChanged. The phone is then unknown, so its next request is refused unsigned.
  const auto reply = call(phone_, "POST", "/v1/unpair");
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(event_types(reply.events), std::vector<std::string>{"phonesChanged"});
  EXPECT_FALSE(fs::exists(data() / "partials/phone-0001"));
  EXPECT_EQ(read_text(data() / "pairings.json"), "[]");
  EXPECT_EQ(read_text(data() / "secrets.json").find("phone:"), std::string::npos);
  const auto after = call(phone_, "GET", "/v1/status");
  EXPECT_EQ(after.status, 401);
  EXPECT_FALSE(after.signature);
}

TEST_F(ApiTest, AWaitingPhonesKeysAreReadOffItsRequestsAtMostOnceAMinute) {
  // make_waiting leaves the phone paired but its keys unread, with the test keychain locked.
  make_waiting(phone_);
  const std::string now_text = std::to_string(now());
  const auto without = [](protocol::ApiRequest request, const std::string& header) {
    request.headers.erase(header);
    return request;
  };
  const auto with = [](protocol::ApiRequest request, const std::string& header,
                       const std::string& value) {
    request.headers[header] = value;
    return request;
  };
  const auto good = forged("GET", "/v1/status", now_text, "n-good");
  struct Case {
    const char* what;
    protocol::ApiRequest request;
  };
  // Each of these fails a check that needs no key: missing headers, a time outside the window, a
  // digest that differs, a bad nonce, or a signature that is not one.
  const std::array bad = {
      Case{"only the phone id",
           protocol::ApiRequest{"GET", "/v1/status", {}, {{"x-ruskel-phone", phone_.id()}}}},
      Case{"no time", without(good, "x-ruskel-time")},
      Case{"time out of its window", forged("GET", "/v1/status", "1000", "n-old")},
      Case{"body digest that differs", with(good, "x-ruskel-body-sha256", std::string(64, '0'))},
      Case{"no nonce", without(good, "x-ruskel-nonce")},
      Case{"nonce of 129 bytes", forged("GET", "/v1/status", now_text, std::string(129, 'n'))},
      Case{"no signature", without(good, "x-ruskel-sig")},
      Case{"signature that is not one", with(good, "x-ruskel-sig", "not-a-signature")},
  };
  // Counting reads from here shows that none of the bad requests asked for a reading, even after a
  // full retry interval.
  const int reads_at_opening = keychain_->phone_reads;
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    const auto reply = send(c.request);
    EXPECT_EQ(reply.status, 500);  // come back later, not "unknown device"
    EXPECT_FALSE(reply.signature);
  }
  advance(kWaitingKeysRetryMs);
  EXPECT_EQ(engine_->retry_waiting_phones(), 0u);
  EXPECT_EQ(keychain_->phone_reads.load(), reads_at_opening)
      << "a request that needs no key read it";

  // A request that could be the phone's asks for a reading, made by the maintenance task at most
  // once a minute, never on the request's thread.
  keychain_->locked = false;
  // A well-formed request still gets 500, and no read happens on its thread. The read comes from
  // retry_waiting_phones, which reports one phone as ready, after which the phone is served.
  EXPECT_EQ(send(forged("GET", "/v1/status", std::to_string(now()), "n-1")).status, 500);
  EXPECT_EQ(keychain_->phone_reads.load(), reads_at_opening);
  EXPECT_EQ(engine_->retry_waiting_phones(), 1u);
  EXPECT_EQ(keychain_->phone_reads.load(), reads_at_opening + 1);
  EXPECT_EQ(call(phone_, "GET", "/v1/status").status, 200);
}

TEST_F(ApiTest, AWaitingPhoneIsReadAgainOnlyAMinuteAfterTheLastReading) {
  make_waiting(phone_);
  const int reads_at_opening = keychain_->phone_reads;
  const auto ask = [&](const char* nonce) {
    EXPECT_EQ(send(forged("GET", "/v1/status", std::to_string(now()), nonce)).status, 500);
  };
  ask("n-1");
  // One millisecond short of the interval, no reading is made. At the interval exactly one is
  // made, and the keychain, still locked, leaves the count at 0.
  advance(kWaitingKeysRetryMs - 1);
  EXPECT_EQ(engine_->retry_waiting_phones(), 0u);
  EXPECT_EQ(keychain_->phone_reads.load(), reads_at_opening);
  advance(1);
  EXPECT_EQ(engine_->retry_waiting_phones(), 0u);  // read, and still locked
  EXPECT_EQ(keychain_->phone_reads.load(), reads_at_opening + 1);
  // Asked again at once: the next reading waits its minute, however often the phone asks.
  keychain_->locked = false;
  // With the keychain unlocked, two more requests right after the reading do not bring the next
  // one forward. It comes only a full interval later, and after it nobody waits.
  ask("n-2");
  ask("n-3");
  EXPECT_EQ(engine_->retry_waiting_phones(), 0u);
  advance(kWaitingKeysRetryMs);
  EXPECT_EQ(engine_->retry_waiting_phones(), 1u);
  EXPECT_EQ(keychain_->phone_reads.load(), reads_at_opening + 2);
  EXPECT_EQ(engine_->retry_waiting_phones(), 0u);  // nobody waits any more
}

TEST_F(ApiTest, EngineFaultAnswersInternalAndLeavesLocksUsable) {
  // A clock that breaks on a chosen reading: the second one of a chunk upload is taken while
  // the transfer's lock is held.
  auto clock = clock_;
  auto calls_left = std::make_shared<std::atomic<int>>(-1);
  CompanionOptions opts = options();
  // calls_left starts at -1, so fetch_sub never returns 0 and the clock works. Once 1 is stored,
  // the next reading returns 1 and passes, the one after returns 0 and throws, and later readings
  // go negative and work again.
  opts.clock = [clock, calls_left]() -> std::int64_t {
    if (calls_left->fetch_sub(1) == 0)
      throw std::runtime_error("clock broke");
    return clock->load();
  };
  engine_.reset();  // the data folder takes one engine at a time
  auto opened = Companion::open(opts);
  ASSERT_TRUE(opened);
  engine_ = *opened;
  pair(phone_);
  const auto document = make_document("transfer-01", "Scan", 10, 4);
  call(phone_, "POST", "/v1/transfers", document.start_body());
  calls_left->store(1);
  const Bytes sealed = phone_.encrypt_chunk("transfer-01", 0, 3, document.chunk(0));
  // The fault gives an unsigned internal answer with no events. Afterwards the transfer still
  // answers and is still being received, which shows its lock was released.
  const auto reply = call(phone_, "PUT", "/v1/transfers/transfer-01/chunks/0", sealed);
  EXPECT_EQ(reply.status, 500);
  EXPECT_FALSE(reply.signature);
  EXPECT_EQ(reply.body, R"({"error":"internal","message":"Something went wrong on the laptop."})");
  EXPECT_TRUE(reply.events.empty());
  EXPECT_EQ(call(phone_, "GET", "/v1/transfers/transfer-01").status, 200);
  EXPECT_EQ(engine_->snapshot().receiving.size(), 1u);
}

// Entries are pruned from the front in the order they were accepted, but nonce_seen judges each
// entry by its own time.
TEST(NonceMemory, ForgetsByAgeEvenWhenTheClockWentBack) {
  constexpr std::int64_t t0 = 1700000000000;
  NonceMemory nonces;
  remember_nonce(nonces, "a", t0);
  remember_nonce(nonces, "b", t0 + 1000);
  remember_nonce(nonces, "c", t0 + 500);  // the clock went back
  // At t0 + kNonceMemoryMs + 1, "a" is past the window and is dropped. Pruning stops at "b", which
  // is still young, so "c" stays behind it: earlier in time but later in order.
  prune_nonces(nonces, t0 + kNonceMemoryMs + 1);
  EXPECT_FALSE(nonce_seen(nonces, "a", t0 + kNonceMemoryMs + 1));
  EXPECT_TRUE(nonce_seen(nonces, "b", t0 + kNonceMemoryMs + 1));
  // Still held behind "b", but too old to count.
  EXPECT_FALSE(nonce_seen(nonces, "c", t0 + kNonceMemoryMs + 501));
  EXPECT_EQ(nonces.accepted_at.size(), 2U);

  // Accepted again once forgotten: the old entry's removal keeps the new one.
  remember_nonce(nonces, "c", t0 + kNonceMemoryMs + 600);
  // This pruning drops "b" and the old "c" entry, leaving only the new "c" in both structures.
  prune_nonces(nonces, t0 + kNonceMemoryMs + 1001);
  EXPECT_TRUE(nonce_seen(nonces, "c", t0 + kNonceMemoryMs + 1001));
  EXPECT_FALSE(nonce_seen(nonces, "b", t0 + kNonceMemoryMs + 1001));
  EXPECT_EQ(nonces.accepted_at.size(), 1U);
  EXPECT_EQ(nonces.by_age.size(), 1U);
}

}  // namespace
}  // namespace ruskel::companion::testing
