#pragma once

// DNS-SD advertisement of the companion: one "_ruskel._tcp" service named after the computer, with
// the companion id in its TXT record. The responder is the system's mDNS daemon, driven from a
// thread of its own; the core talks to it only by queued commands.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ruskel::server {

inline constexpr std::string_view kServiceType = "_ruskel._tcp.local.";

// The display name without control characters, cut to at most 63 bytes, or "Ruskel" when blank.
std::string instance_name(std::string_view display_name);
// DNS presentation form of an instance label: "." -> "\." and "\" -> "\\".
std::string escape_instance(std::string_view instance);
// "ruskel-" + the first 8 ASCII letters or digits of the companion id + ".local.".
std::string mdns_host_name(std::string_view companion_id);

class MdnsState {
 public:
  // Starts the responder; fails when it cannot be reached or its thread cannot start.
  static Result<std::unique_ptr<MdnsState>> start(std::string companion_id);
  // Shuts down, then releases the responder.
  ~MdnsState();
  MdnsState(const MdnsState&) = delete;
  MdnsState& operator=(const MdnsState&) = delete;

  const std::string& companion_id() const { return companion_id_; }
  // The full name of the current registration, if any.
  const std::optional<std::string>& registered() const { return registered_; }

  // Withdraws the registration (waiting at most 500 ms for the responder) and asks the responder
  // to exit. Never fails.
  void shutdown();
  // Withdraws the registration without waiting for the responder's answer.
  void withdraw();

  struct Responder;

 private:
  MdnsState(std::string companion_id, std::unique_ptr<Responder> responder);
  friend Result<void> advertise(MdnsState& state, std::string_view display_name,
                                std::uint16_t port);

  std::string companion_id_;
  std::optional<std::string> registered_;
  std::unique_ptr<Responder> responder_;
};

// Registers the service under the name made from display_name, pointing at port. On success the
// state's registration becomes the new full name (an earlier one is not withdrawn here).
Result<void> advertise(MdnsState& state, std::string_view display_name, std::uint16_t port);

}  // namespace ruskel::server
