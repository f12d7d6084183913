#pragma once

// The pairing offer: its link, the addresses it carries, chosen from the machine's interfaces,
// and its QR code.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/qr.h"

namespace ruskel::server {

// The pairing link with the addresses it carries and its QR code.
struct PairingOffer {
  std::string url;
  std::vector<std::string> addresses;
  std::int64_t expires_at_ms = 0;
  std::optional<qr::QrSvg> qr;  // absent when the link cannot be encoded
};

// One address of one network interface.
struct InterfaceEntry {
  std::string name;
  std::optional<std::array<std::uint8_t, 4>> ipv4;  // absent for other families
};

struct RankedAddress {
  std::array<std::uint8_t, 4> address{};
  int rank = 0;  // 0 best to 5
};

// Nothing when the entry is not a candidate for the pairing offer (not IPv4, unspecified,
// loopback or link-local), else its address and rank.
std::optional<RankedAddress> rank_interface(const InterfaceEntry& entry);
// The machine's interfaces with their addresses; empty when they cannot be read.
std::vector<InterfaceEntry> list_interfaces();
// "{address}:{port}" of the best six candidates, best first; the loopback address last when
// asked for or when there is no candidate.
std::vector<std::string> offer_addresses(const std::vector<InterfaceEntry>& interfaces,
                                         std::uint16_t port, bool loopback);

}  // namespace ruskel::server
