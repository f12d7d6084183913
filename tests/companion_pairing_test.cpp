/*
 * Drives the companion's POST /v1/pair handling through the EngineTest fixture. Each test builds a
 * TestPhone, sends a pairing body made from the current offer, and checks the reply's status,
 * error code and events, the engine state and the files on disk. The PairingTest helpers send raw
 * bodies, swap in a wrong secret, look into state and pull the error code out of a reply. Expiry
 * and retirement are checked at exact millisecond bounds by moving the fixture's fake clock. The
 * full-disk test forks a child that mounts a 256k tmpfs in a mount namespace of its own, fills it,
 * and reports one outcome line back through a pipe.
 */
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/companion_fixture.h"
#include "tests/support/memory_keychain.h"

namespace ruskel::companion::testing {
namespace {

using ruskel::testing::MemoryKeychain;

class PairingTest : public EngineTest {
 protected:
  // Sends the body bytes unchanged, so malformed text reaches the engine exactly as written.
  Reply pair_with(const std::string& body) {
    return send(PhoneRequest{"POST", "/v1/pair", {}, Bytes(body.begin(), body.end())});
  }
  // Only the secret changes, to 16 bytes of fill, so the companion id and key still match the live
  // offer but any proof built from it fails.
  static PairOffer with_secret(PairOffer offer, std::uint8_t fill) {
    offer.secret = TestPhone::b64url(Bytes(16, fill));
    return offer;
  }
  bool paired(const std::string& id) {
    return with_state(*engine_, [&](CompanionState& s) { return s.pairings.contains(id); });
  }
  std::string code(const Reply& reply) {
    // Skips the 9 characters of "error":" and takes everything up to the next quote. For
    // {"error":"disk_full",...} the result is disk_full.
    const auto start = reply.body.find(R"("error":")") + 9;
    return reply.body.substr(start, reply.body.find('"', start) - start);
  }
};

TEST_F(PairingTest, SuccessRepliesWithProofAndStoresThePhone) {
  // The 100-character name is stored cut to 63 characters, as checked below.
  TestPhone phone("phone-0001", std::string(100, 'P'), "ios");
  const auto used = offer();
  const auto reply = pair_with(phone.pair_body(used));
  ASSERT_EQ(reply.status, 200);
  // The success reply carries no signature. The proof inside the body is what the phone checks.
  EXPECT_FALSE(reply.signature);
  // The proof value differs on every run, so only the fixed prefix, with its exact key order, and
  // the suffix are compared.
  EXPECT_TRUE(reply.body.starts_with(R"({"companionId":")" + engine_->companion_id() +
                                     R"(","companionName":"Office Mac","folderLabel":")" +
                                     destination().string() + R"(","platform":"macos","proof":")"));
  EXPECT_TRUE(reply.body.ends_with(R"(","v":1})"));
  EXPECT_TRUE(phone.finish_pairing(reply.body));  // the companion's proof verifies
  EXPECT_EQ(event_types(reply.events),
            (std::vector<std::string>{"pairingRotated", "phonePaired", "phonesChanged"}));
  EXPECT_EQ(std::get<PairingRotated>(reply.events[0]).reason, "paired");

  const auto meta =
      with_state(*engine_, [](CompanionState& s) { return s.pairings.at("phone-0001").meta; });
  EXPECT_EQ(meta.phone_name, std::string(63, 'P'));
  EXPECT_EQ(meta.platform, "ios");
  // The pairing time is taken from the fixture's fake clock.
  EXPECT_EQ(meta.paired_at_ms, now());
  EXPECT_NE(read_text(data() / "pairings.json").find(R"("phoneId": "phone-0001")"),
            std::string::npos);
  EXPECT_NE(read_text(data() / "secrets.json").find("phone:phone-0001"), std::string::npos);
  // The secrets file must stay owner read/write only.
  EXPECT_EQ(mode_of(data() / "secrets.json"), 0600u);

  // The used code pairs nobody else and is not even retired: invalid, not expired.
  TestPhone second("phone-0002");
  EXPECT_EQ(code(pair_with(second.pair_body(used))), "pairing_invalid");
}

TEST_F(PairingTest, MalformedBodiesAreBadRequests) {
  TestPhone phone("phone-0001");
  const std::string pk = phone.public_key_text();
  const std::string proof = "AAAA";
  const auto body = [&](const std::string& v, const std::string& id, const std::string& key) {
    return R"({"v":)" + v + R"(,"phoneId":")" + id + R"(","phonePk":")" + key + R"(","proof":")" +
           proof + R"("})";
  };
  // Each body fails a different check: not JSON, not an object, v as a string, v as 1.0, v as 2,
  // proof missing, two ids that differ from phone-0001 by length or separator, a key that is not
  // base64url, and a key that decodes to 31 bytes.
  const std::array<std::string, 10> bodies{{
      "not json", "[1]", body(R"("1")", "phone-0001", pk), body("1.0", "phone-0001", pk),
      body("2", "phone-0001", pk), R"({"v":1,"phoneId":"phone-0001","phonePk":")" + pk + R"("})",
      body("1", "phone-1", pk), body("1", "phone_0001", pk), body("1", "phone-0001", "!!!"),
      body("1", "phone-0001", TestPhone::b64url(Bytes(31, 9))),  // not 32 bytes: derivation
  }};
  for (const auto& b : bodies) {
    SCOPED_TRACE(b);
    const auto reply = pair_with(b);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(code(reply), "bad_request");
    EXPECT_TRUE(reply.events.empty());
  }
  // Malformed bodies never add to the wrong-proof counter.
  EXPECT_EQ(with_state(*engine_, [](CompanionState& s) { return s.offer.failures; }), 0u);
  // An expired offer answers before the key is looked at.
  advance(120001);
  // bodies.back() is the 31-byte key case, which on a live offer gives bad_request.
  EXPECT_EQ(code(pair_with(bodies.back())), "pairing_expired");
}

TEST_F(PairingTest, NameAndPlatformAreCleaned) {
  struct Case {
    std::string name;
    std::string platform;
    std::string stored_name;
    std::string stored_platform;
  };
  const std::array<Case, 3> cases{{
      {"\x01 \t\x02", "Android", "Phone", "unknown"},
      {"  Zoë's   phone ", "web", "Zoë's phone", "web"},
      {"Pixel", "android", "Pixel", "android"},
  }};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPhone phone("phone-000" + std::to_string(n++), c.name, c.platform);
    ASSERT_EQ(pair_with(phone.pair_body(offer())).status, 200);
    const auto meta =
        with_state(*engine_, [&](CompanionState& s) { return s.pairings.at(phone.id()).meta; });
    EXPECT_EQ(meta.phone_name, c.stored_name);
    EXPECT_EQ(meta.platform, c.stored_platform);
  }
}

TEST_F(PairingTest, FiveWrongProofsRotateAndRetireTheCode) {
  TestPhone phone("phone-0001");
  const auto current = offer();
  // Wrong proofs 1 to 4 are only counted. They emit no event and leave the code in place.
  for (int i = 1; i <= 4; ++i) {
    const auto reply = pair_with(phone.pair_body(with_secret(current, 0x55)));
    EXPECT_EQ(code(reply), "pairing_invalid");
    EXPECT_TRUE(reply.events.empty());
  }
  const auto fifth = pair_with(phone.pair_body(with_secret(current, 0x55)));
  EXPECT_EQ(fifth.status, 401);
  ASSERT_EQ(event_types(fifth.events), std::vector<std::string>{"pairingRotated"});
  EXPECT_EQ(std::get<PairingRotated>(fifth.events[0]).reason, "failures");
  // Rotating for failures resets the counter for the new offer.
  EXPECT_EQ(with_state(*engine_, [](CompanionState& s) { return s.offer.failures; }), 0u);

  // The retired code tells a late phone it expired, for ten minutes, without counting.
  advance(600000);
  EXPECT_EQ(code(pair_with(phone.pair_body(current))), "pairing_expired");
  EXPECT_EQ(with_state(*engine_, [](CompanionState& s) { return s.offer.failures; }), 0u);
  advance(1);
  // Keep the current offer alive so the proof is checked.
  with_state(*engine_, [&](CompanionState& s) { s.offer.expires_at_ms = now(); });
  // One millisecond past ten minutes the old code is no longer recognised as retired, so it is
  // answered as a wrong code.
  EXPECT_EQ(code(pair_with(phone.pair_body(current))), "pairing_invalid");
  EXPECT_FALSE(paired("phone-0001"));
}

TEST_F(PairingTest, OfferIsValidUpToItsExpiry) {
  TestPhone phone("phone-0001");
  // The start offer expires at kStartMs + 120000. At that instant it is still valid, and one
  // millisecond later it is not, so the bound is inclusive.
  advance(120000);
  const auto at_expiry = offer();
  advance(1);
  EXPECT_EQ(code(pair_with(phone.pair_body(at_expiry))), "pairing_expired");
  set_now(kStartMs + 120000);
  EXPECT_EQ(pair_with(phone.pair_body(at_expiry)).status, 200);
}

TEST_F(PairingTest, RetiredListKeepsTheFourNewestWithinTenMinutes) {
  with_state(*engine_, [&](CompanionState& s) {
    for (int i = 0; i < 5; ++i) {
      // Five rotations that retire the replaced offer go in at now..now+4. The list holds four, so
      // the entry at now is dropped.
      rotate_offer(s, now() + i, true);
    }
    EXPECT_EQ(s.offer.retired.size(), 4u);
    EXPECT_EQ(s.offer.retired.front().retired_at_ms, now() + 1);
    // Rotating with false adds nothing to the list. It only prunes entries older than 600000 ms,
    // and an entry exactly that old stays.
    rotate_offer(s, now() + 1 + 600000, false);  // exactly 600000 after the oldest kept
    EXPECT_EQ(s.offer.retired.size(), 4u);
    // The entry at now+1 is now 600001 ms old, so it goes, leaving 3.
    rotate_offer(s, now() + 2 + 600000, false);
    EXPECT_EQ(s.offer.retired.size(), 3u);
  });
}

TEST_F(PairingTest, PairingAgainClearsRevocationAndNonces) {
  TestPhone phone("phone-0001");
  pair(phone);
  const auto first = phone.request("GET", "/v1/status", {}, now(), "same-nonce");
  EXPECT_EQ(send(first).status, 200);
  // Revoking the phone directly in state. Pairing it again must lift the revocation.
  with_state(*engine_, [](CompanionState& s) { s.pairings.at("phone-0001").meta.revoked = true; });
  pair(phone);
  // The same nonce is accepted a second time, so pairing again cleared the phone's nonce history.
  EXPECT_EQ(send(phone.request("GET", "/v1/status", {}, now(), "same-nonce")).status, 200);
}

TEST_F(PairingTest, KeysThatCannotBeStoredFailThePairing) {
  // secrets.json that is not an object makes every secret write fail.
  write_text(data() / "secrets.json", "[]");
  TestPhone phone("phone-0001");
  const auto reply = pair_with(phone.pair_body(offer()));
  EXPECT_EQ(reply.status, 500);
  // The offer still rotates before the key write fails, and the error event follows it.
  EXPECT_EQ(event_types(reply.events), (std::vector<std::string>{"pairingRotated", "error"}));
  EXPECT_EQ(event_json(reply.events[1]),
            R"({"type":"error","message":"Could not save the pairing keys."})");
  EXPECT_FALSE(paired("phone-0001"));
}

TEST_F(PairingTest, APairingThatCannotBeSavedIsTakenBack) {
  TestPhone first("phone-0001");
  pair(first);
  // A folder where pairings.json belongs: every save of it fails at the rename.
  fs::remove(data() / "pairings.json");
  fs::create_directory(data() / "pairings.json");
  secrets::SecretStore stored(data() / "secrets.json");
  // The first phone's keys are kept here so they can be compared after the failed saves.
  const auto first_keys = stored.get(secrets::phone_account("phone-0001"));
  ASSERT_TRUE(first_keys && first_keys->has_value());

  struct Case {
    const char* what;
    const char* phone_id;
  };
  // The failure is the same whether a new phone pairs or an already paired phone pairs again.
  // Either way the offer rotates and nothing is kept.
  for (const auto& c : std::array{Case{"a new phone", "phone-0002"},
                                  Case{"a paired phone pairing again", "phone-0001"}}) {
    SCOPED_TRACE(c.what);
    TestPhone phone(c.phone_id);
    const auto reply = pair_with(phone.pair_body(offer()));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(code(reply), "internal");
    EXPECT_EQ(event_types(reply.events), std::vector<std::string>{"pairingRotated"});
  }
  EXPECT_FALSE(paired("phone-0002"));
  // The new phone's keys were written and then removed when its pairing could not be saved.
  EXPECT_FALSE(stored.get(secrets::phone_account("phone-0002"))->has_value());
  // The earlier pairing stands as it was, with its keys.
  EXPECT_EQ(*stored.get(secrets::phone_account("phone-0001")), **first_keys);
  EXPECT_EQ(call(first, "GET", "/v1/status").status, 200);

  // With the directory gone, pairings.json can be saved again and pairing works as usual.
  fs::remove(data() / "pairings.json");
  TestPhone later("phone-0002");
  pair(later);
  EXPECT_TRUE(paired("phone-0002"));
}

// Where a full-disk pairing keeps the phone's keys, and whether the phone was paired before.
struct FullDiskCase {
  // Label used in the test trace.
  const char* what;
  // True keeps keys in secrets.json; false uses the in-memory keychain.
  bool file_secrets;
  // Pair once with room on the disk before filling it.
  bool paired_before;
  // Text expected after the disk_full reply: which keys were left, and whether the phone is listed
  // and kept.
  const char* outcome;
};

// Fills a small file system in a mount namespace of its own and pairs there; "skip: why" when
// this machine cannot make one. Runs in a child process: the mount lives and dies with it.
std::string pair_on_a_full_disk(const fs::path& mount_point, CompanionOptions options,
                                const FullDiskCase& c) {
  // As root only a new mount namespace is needed. Otherwise a new user namespace gives the mount
  // rights inside it.
  if (::unshare(geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return std::string("skip: no mount namespace: ") + std::strerror(errno);
  }
  // Making / recursively private keeps the tmpfs mount from spreading outside this namespace. 256k
  // keeps the fill short.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) {
    return std::string("skip: no tmpfs: ") + std::strerror(errno);
  }
  auto keychain = std::make_shared<MemoryKeychain>();
  options.data_dir = mount_point / "data";
  options.file_secrets = c.file_secrets;
  options.keychain = c.file_secrets ? nullptr : keychain;
  // A second store on the same file and keychain, used to read back what the engine stored.
  secrets::SecretStore stored(options.data_dir / "secrets.json", options.identifier,
                              options.keychain);
  const std::string account = secrets::phone_account("phone-0001");
  auto opened = Companion::open(options);
  if (!opened) {
    return "could not open: " + opened.error().text();
  }
  auto engine = std::move(*opened);
  TestPhone phone("phone-0001");
  // The secret is read from state on every call, so a second pairing uses the offer that replaced
  // the first.
  const auto pair_once = [&] {
    const auto secret =
        with_state(*engine, [](CompanionState& state) { return state.offer.secret; });
    const std::string body =
        phone.pair_body(PairOffer{engine->companion_id(), TestPhone::b64url(engine->public_key()),
                                  TestPhone::b64url(secret)});
    EventList events;
    return engine->handle(protocol::ApiRequest{"POST", "/v1/pair", to_bytes(body), {}}, events);
  };
  std::optional<Bytes> earlier_keys;
  if (c.paired_before) {
    const auto first = pair_once();
    if (first.status != 200 || !phone.finish_pairing(as_text(first.body))) {
      return "could not pair with room: " + std::string(as_text(first.body));
    }
    // earlier_keys stays empty when the keys cannot be read.
    if (auto first_keys = stored.get(account)) {
      earlier_keys = *first_keys;
    }
  }
  {
    // Writes 4096-byte blocks until a write fails. Flushing each block makes the failure come from
    // the full file system rather than sit in a buffer.
    std::ofstream filler(mount_point / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
      filler.flush();
    }
  }
  const auto reply = pair_once();
  const auto keys = stored.get(account);
  // Taken before the engine is released, since reopening replaces it.
  const bool listed = !engine->snapshot().phones.empty();
  // Closes this engine before another is opened on the same data_dir.
  engine.reset();
  // With room again, a restarted companion agrees with what the phone was told.
  fs::remove(mount_point / "filler");
  opened = Companion::open(options);
  const bool kept = opened && with_state(**opened, [](CompanionState& state) {
                      return state.pairings.contains("phone-0001");
                    });
  // Ends as no-keys, keys, or earlier-keys when the stored keys equal the ones read before the
  // fill. For example: 507 {...} earlier-keys listed kept.
  std::string held = " no-keys";
  if (keys && keys->has_value()) {
    held = **keys == earlier_keys ? " earlier-keys" : " keys";
  }
  return std::to_string(reply.status) + " " + std::string(as_text(reply.body)) + held +
         (listed ? " listed" : "") + (kept ? " kept" : "");
}

TEST_F(PairingTest, APairingOnAFullDiskIsAnsweredDiskFull) {
  const fs::path mount_point = dir_ / "small";
  fs::create_directories(mount_point);
  // The fixture's engine is closed so that each child opens its own engine on the tmpfs.
  engine_.reset();
  constexpr const char* kDiskFull =
      R"(507 {"error":"disk_full","message":"The laptop is out of disk space."})";
  const std::array cases{
      // The keys are stored and taken back when pairings.json cannot be written.
      FullDiskCase{"keys in the credential store", false, false, " no-keys"},
      // secrets.json cannot be written: the earlier file, and the earlier pairing, stand.
      FullDiskCase{"keys in the owner-only file", true, false, " no-keys"},
      FullDiskCase{"keys in the owner-only file, paired before", true, true,
                   " earlier-keys listed kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Each case runs in its own child, so the namespace and tmpfs vanish when the child exits and
    // the next case starts clean.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      close(out[0]);
      const std::string outcome = pair_on_a_full_disk(mount_point, options(), c);
      (void)!write(out[1], outcome.data(), outcome.size());
      // _exit leaves the child without running gtest teardown or the parent's exit handlers.
      _exit(0);
    }
    close(out[1]);
    std::string outcome;
    std::array<char, 512> buffer{};
    // read returns 0 once the child exits, because the parent closed its own write end first.
    for (ssize_t n; (n = read(out[0], buffer.data(), buffer.size())) > 0;) {
      outcome.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A machine that cannot make the namespace or the tmpfs skips the test instead of failing it.
    if (outcome.starts_with("skip: ")) {
      GTEST_SKIP() << outcome;
    }
    EXPECT_EQ(outcome, kDiskFull + std::string(c.outcome));
  }
}

}  // namespace
}  // namespace ruskel::companion::testing
