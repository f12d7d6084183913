/*
 * Tests how network interfaces are ranked, how the addresses put in a pairing offer are chosen and
 * ordered, and how a running server's pairing offer rotates and encodes its payload and QR code.
 * The pure functions `rank_interface` and `offer_addresses` are checked on hand-built interface
 * lists. `OfferTest` starts a server before each test and drives `pairing_offer` with a controlled
 * clock, reading the offer back from the link, the engine state and the event log.
 */
#include <array>

#include <nlohmann/json.hpp>

#include "tests/server_fixture.h"
#include "tests/support/engine_state.h"
#include "tests/support/qr_image.h"

namespace ruskel::server::testing {
namespace {

// Builds an IPv4 entry; an entry with no address stands for an IPv6 interface.
InterfaceEntry entry(std::string name, std::array<std::uint8_t, 4> ip) {
  return InterfaceEntry{std::move(name), ip};
}

TEST(RankInterface, CandidatesAndRanks) {
  struct Case {
    InterfaceEntry entry;
    std::optional<int> rank;
  };
  // Lower rank is better; `nullopt` means the interface is never offered, as for loopback,
  // link-local 169.254 and 0.0.0.0.
  const std::array cases{
      Case{entry("en0", {192, 168, 1, 20}), 0},
      Case{entry("eth0", {8, 8, 4, 4}), 1},
      Case{entry("pdp_ip0", {10, 20, 30, 40}), 2},
      Case{entry("pdp_ip1", {100, 70, 1, 2}), 3},
      Case{entry("bridge100", {192, 168, 64, 1}), 4},
      Case{entry("utun3", {100, 64, 0, 2}), 5},
      Case{entry("vEthernet (Wi-Fi)", {172, 20, 1, 1}), 4},  // virtual beats named
      Case{entry("WLAN0", {172, 31, 255, 1}), 0},            // the name is lower-cased
      Case{entry("Ethernet 2", {172, 32, 0, 1}), 1},         // 172.32/12 is not private
      Case{entry("lo0", {127, 0, 0, 1}), std::nullopt},
      Case{entry("en7", {169, 254, 3, 4}), std::nullopt},
      Case{entry("en0", {0, 0, 0, 0}), std::nullopt},
      Case{InterfaceEntry{"en0", std::nullopt}, std::nullopt},  // IPv6
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.name);
    const auto ranked = rank_interface(c.entry);
    ASSERT_EQ(ranked.has_value(), c.rank.has_value());
    if (ranked) {
      EXPECT_EQ(ranked->rank, *c.rank);
      // A ranked entry keeps the interface's own IPv4 address unchanged.
      EXPECT_EQ(ranked->address, *c.entry.ipv4);
    }
  }
}

TEST(OfferAddresses, BestSixFirstAndLoopbackLast) {
  const std::vector<InterfaceEntry> mac{
      entry("en0", {192, 168, 1, 20}),       entry("utun3", {100, 64, 0, 2}),
      entry("bridge100", {192, 168, 64, 1}), entry("lo0", {127, 0, 0, 1}),
      entry("en7", {169, 254, 3, 4}),
  };
  // Loopback is dropped here because the flag is false, and link-local is always dropped, so three
  // of five remain, ordered by rank 0, 4, 5.
  EXPECT_EQ(
      offer_addresses(mac, 47821, false),
      (std::vector<std::string>{"192.168.1.20:47821", "192.168.64.1:47821", "100.64.0.2:47821"}));

  // The same address on a worse interface is listed once, with the better rank.
  EXPECT_EQ(offer_addresses({entry("docker0", {10, 0, 0, 5}), entry("en1", {10, 0, 0, 5}),
                             entry("en2", {10, 0, 0, 4})},
                            1, false),
            (std::vector<std::string>{"10.0.0.4:1", "10.0.0.5:1"}));

  std::vector<InterfaceEntry> nine;
  // The loop stops once the unsigned counter reaches 0 after the pass with i equal to 1.
  for (std::uint8_t i = 9; i >= 1; --i) {
    nine.push_back(entry("en" + std::to_string(i), {10, 0, 0, i}));
  }
  const auto six = offer_addresses(nine, 2, false);
  EXPECT_EQ(six, (std::vector<std::string>{"10.0.0.1:2", "10.0.0.2:2", "10.0.0.3:2", "10.0.0.4:2",
                                           "10.0.0.5:2", "10.0.0.6:2"}));
  auto seven = six;
  seven.push_back("127.0.0.1:2");
  EXPECT_EQ(offer_addresses(nine, 2, true), seven);
  // With no other candidate, loopback is offered even when the flag is false. The same happens for
  // an empty list.
  EXPECT_EQ(offer_addresses({entry("lo", {127, 0, 0, 1})}, 3, false),
            (std::vector<std::string>{"127.0.0.1:3"}));
  EXPECT_EQ(offer_addresses({}, 3, true), (std::vector<std::string>{"127.0.0.1:3"}));
}

class OfferTest : public ServerTest {
 protected:
  // Each test here gets an already started server in `handle_`.
  void SetUp() override {
    ServerTest::SetUp();
    start();
  }
  std::int64_t offer_expiry() {
    return with_state(*engine_, [](companion::CompanionState& s) { return s.offer.expires_at_ms; });
  }
  static nlohmann::ordered_json payload(const PairingOffer& offer) {
    // The payload is base64url text that begins 16 characters into the link. `ordered_json` keeps
    // the key order, so the key sequence can be checked.
    const auto bytes = TestPhone::b64url_decode(offer.url.substr(16));
    EXPECT_TRUE(bytes.has_value());
    return nlohmann::ordered_json::parse(bytes->begin(), bytes->end());
  }
};

TEST_F(OfferTest, RotatesOnlyWhenLessThanTheMarginIsLeft) {
  // The opening's offer expires 120000 ms after the start; 9 s are left.
  set_now(kStartMs + 111000);
  // 120000 minus 111000 leaves 9000 ms, which is not less than a margin of 0, so the offer is kept
  // and no event is sent.
  const auto kept = handle_->pairing_offer(0);
  EXPECT_EQ(kept.expires_at_ms, kStartMs + 120000);
  EXPECT_TRUE(events_->types().empty());

  // A margin of 10000 exceeds the 9000 ms left, so a new offer is made with a fresh secret and a
  // full 120000 ms lifetime.
  const auto rotated = handle_->pairing_offer(10000);
  EXPECT_EQ(rotated.expires_at_ms, now() + 120000);
  EXPECT_EQ(events_->json(),
            (std::vector<std::string>{R"({"type":"pairingRotated","expiresAtMs":)" +
                                      std::to_string(now() + 120000) + R"(,"reason":"expired"})"}));
  EXPECT_NE(payload(rotated)["s"], payload(kept)["s"]);

  // One that expires exactly now stays with margin 0; the same secret comes back.
  set_now(rotated.expires_at_ms);
  // Here 0 ms are left, which is not less than a margin of 0, so nothing rotates and the event
  // count stays at one.
  const auto again = handle_->pairing_offer(0);
  EXPECT_EQ(again.expires_at_ms, rotated.expires_at_ms);
  EXPECT_EQ(payload(again)["s"], payload(rotated)["s"]);
  EXPECT_EQ(events_->types().size(), 1U);
}

TEST_F(OfferTest, PayloadCarriesTheEngineAndTheAddresses) {
  set_now(1700000003999);
  engine_->set_display_name("Lab \"2\"");
  // 1700000003999 plus 120000 gives 1700000123999. The field `e` holds whole seconds, truncated to
  // 1700000123.
  const auto offer = handle_->pairing_offer(200000);  // rotates: expires at …123999
  ASSERT_EQ(offer.expires_at_ms, 1700000123999);
  const auto p = payload(offer);
  std::vector<std::string> keys;
  for (const auto& item : p.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "id", "name", "pk", "s", "a", "e"}));
  EXPECT_EQ(p["v"], 1);
  EXPECT_EQ(p["id"], engine_->companion_id());
  EXPECT_EQ(p["name"], "Lab \"2\"");
  EXPECT_EQ(p["pk"], TestPhone::b64url(engine_->public_key()));
  // The secret decodes to 16 bytes.
  EXPECT_EQ(TestPhone::b64url_decode(p["s"].get<std::string>())->size(), 16U);
  EXPECT_EQ(p["a"].get<std::vector<std::string>>(), offer.addresses);
  EXPECT_EQ(p["e"], 1700000123);
  EXPECT_EQ(offer.url.find('=', 16), std::string::npos);  // base64url without padding
  EXPECT_FALSE(offer.addresses.empty());
  for (const auto& a : offer.addresses) {
    EXPECT_TRUE(a.ends_with(":" + std::to_string(port()))) << a;
  }
  ASSERT_TRUE(offer.qr.has_value());
  EXPECT_EQ(offer.qr->size, qr::svg(offer.url)->size);
  EXPECT_EQ(offer.qr->path, qr::svg(offer.url)->path);
}

TEST_F(OfferTest, CodeReadsBackAsTheLinkForShortAndLongNames) {
  // The longest name a configuration holds after cleaning: 63 bytes, here of two-byte letters.
  std::string longest;
  // Appends two-byte letters while they still fit within 63 bytes, which stops at 31 letters or 62
  // bytes.
  while (longest.size() + 2 <= 63) {
    longest += "\xc3\xa9";
  }
  for (const std::string& name : {std::string("Mac"), longest}) {
    SCOPED_TRACE(name);
    engine_->set_display_name(name);
    const auto offer = handle_->pairing_offer(10000);
    ASSERT_TRUE(offer.qr.has_value());
    // The QR path is decoded back to text, and it must match the link exactly for both the short
    // name and the long one.
    EXPECT_EQ(ruskel::testing::decode_qr_path(offer.qr->size, offer.qr->path, dir_.path()),
              offer.url);
  }
}

TEST_F(OfferTest, LoopbackFlagAddsTheLoopbackAddressLast) {
  ServerOptions o = server_options();
  o.loopback_address = true;
  // A second server is started with the loopback option, beside the fixture's own server, and it
  // is stopped at the end of the test.
  auto with_loopback = server::start(*runtime_, o);
  ASSERT_TRUE(with_loopback.has_value());
  const auto offer = (*with_loopback)->pairing_offer(10000);
  EXPECT_EQ(offer.addresses.back(), "127.0.0.1:" + std::to_string((*with_loopback)->port()));
  // Loopback appears only once, in the last position.
  EXPECT_EQ(std::count_if(offer.addresses.begin(), offer.addresses.end(),
                          [](const auto& a) { return a.starts_with("127."); }),
            1);
  (*with_loopback)->stop();
}

}  // namespace
}  // namespace ruskel::server::testing
