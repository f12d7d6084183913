/*
 * Builds the pairing offer from the machine's IPv4 addresses and the companion's current offer.
 * Interface addresses are filtered, ranked, sorted and deduplicated into at most six "ip:port"
 * strings, with loopback added after them when asked for or when nothing is left. pairing_offer
 * reads the interfaces afresh on each call. It packs the companion id, name, public key, secret,
 * addresses and expiry into compact JSON, encodes that as base64 behind the pairing prefix, and
 * renders the link as a QR code.
 */
#include "core/server/offer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/companion/companion.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/server/server.h"

namespace ruskel::server {
namespace {

constexpr std::size_t kMaxOfferAddresses = 6;
constexpr std::string_view kPairUrlPrefix = "ruskel://pair?p=";

// Names of virtual interfaces, matched anywhere in the lower-cased name.
constexpr std::array<std::string_view, 18> kVirtualPatterns{
    "docker", "veth",      "vmnet", "vbox", "virbr", "vethernet", "bridge", "utun",    "tun",
    "tap",    "tailscale", "zt",    "wg",   "awdl",  "llw",       "anpi",   "hyper-v", "loopback"};

std::uint32_t as_u32(const std::array<std::uint8_t, 4>& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
         std::uint32_t{a[3]};
}

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whole seconds, rounded down also before the epoch.
std::int64_t floor_seconds(std::int64_t ms) {
  // Integer division truncates toward zero, so negatives need one subtracted: -1500 gives -1, then
  // -2 because the remainder is -500; 2500 gives 2.
  return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

}  // namespace

std::optional<RankedAddress> rank_interface(const InterfaceEntry& entry) {
  if (!entry.ipv4) {
    return std::nullopt;
  }
  const auto& a = *entry.ipv4;
  const std::uint32_t ip = as_u32(a);
  if (ip == 0 || a[0] == 127 || (a[0] == 169 && a[1] == 254)) {
    return std::nullopt;
  }
  std::string name = entry.name;
  // ASCII lower-casing makes the pattern and name checks case-insensitive, so "Wi-Fi" matches
  // "wi-fi".
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // The virtual check wins over the named one: "vEthernet (Wi-Fi)" contains "ethernet" and
  // "wi-fi", but it also contains "vethernet", so it ranks 4 or 5.
  const bool is_virtual = std::any_of(kVirtualPatterns.begin(), kVirtualPatterns.end(),
                                      [&](std::string_view p) { return contains(name, p); });
  const bool named = name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl") ||
                     contains(name, "wi-fi") || contains(name, "wifi") ||
                     contains(name, "ethernet");
  // The mask accepts 172.16 through 172.31: 20 & 0xF0 is 16, while 32 & 0xF0 is 32.
  const bool is_private =
      a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
  // Named private is 0, named public 1, other private 2, other public 3, virtual private 4 and
  // virtual public 5.
  int rank = 0;
  if (is_virtual) {
    rank = is_private ? 4 : 5;
  } else if (named) {
    rank = is_private ? 0 : 1;
  } else {
    rank = is_private ? 2 : 3;
  }
  return RankedAddress{a, rank};
}

std::vector<InterfaceEntry> list_interfaces() {
  std::vector<InterfaceEntry> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, so offer_addresses falls back to loopback alone.
  if (::getifaddrs(&list) != 0) {
    return out;
  }
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) {
      continue;
    }
    InterfaceEntry entry{ifa->ifa_name, std::nullopt};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> bytes{};
      // sin_addr is in network byte order, so bytes[0] is the first dotted octet.
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
      entry.ipv4 = bytes;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> offer_addresses(const std::vector<InterfaceEntry>& interfaces,
                                         std::uint16_t port, bool loopback) {
  std::vector<RankedAddress> ranked;
  for (const auto& entry : interfaces) {
    if (auto r = rank_interface(entry)) {
      ranked.push_back(*r);
    }
  }
  // Sorts by rank and then by numeric address.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
    return std::pair(x.rank, as_u32(x.address)) < std::pair(y.rank, as_u32(y.address));
  });
  std::vector<std::string> out;
  std::vector<std::uint32_t> kept;
  for (const auto& r : ranked) {
    // The cap counts distinct addresses only. The loopback entry is added after the loop, so the
    // result can hold seven entries.
    if (out.size() == kMaxOfferAddresses) {
      break;
    }
    // Because of the sort, the first occurrence of an address is its best rank.
    if (std::find(kept.begin(), kept.end(), as_u32(r.address)) != kept.end()) {
      continue;  // the same address on a worse-ranked interface
    }
    kept.push_back(as_u32(r.address));
    out.push_back(dotted(r.address) + ":" + std::to_string(port));
  }
  if (loopback || out.empty()) {
    out.push_back("127.0.0.1:" + std::to_string(port));
  }
  return out;
}

PairingOffer ServerHandle::pairing_offer(std::int64_t min_remaining_ms) const {
  PairingOffer offer;
  offer.addresses = offer_addresses(list_interfaces(), port_, options_.loopback_address);

  companion::Companion& engine = *companion_;
  const auto current = engine.current_offer(min_remaining_ms);
  offer.expires_at_ms = current.expires_at_ms;

  json::Ordered payload;
  payload["v"] = 1;
  payload["id"] = engine.companion_id();
  payload["name"] = current.display_name;
  payload["pk"] = crypto::b64_encode(engine.public_key());
  payload["s"] = crypto::b64_encode(current.secret);
  payload["a"] = offer.addresses;
  // The link carries whole seconds, rounded down, while expires_at_ms keeps the milliseconds.
  payload["e"] = floor_seconds(current.expires_at_ms);
  offer.url = std::string(kPairUrlPrefix) + crypto::b64_encode(as_bytes(json::compact(payload)));
  offer.qr = qr::svg(offer.url);
  return offer;
}

}  // namespace ruskel::server
