#pragma once

// The core's events: every change the window, the tray or a notification must learn of. An
// operation collects its events in an EventList while it runs and hands the list to
// Companion::emit once every lock is released.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace ruskel::companion {

struct PairingRotated {
  std::int64_t expires_at_ms = 0;
  std::string reason;  // "paired", "failures", "expired" or "refresh"
};
struct PhonePaired {
  std::string phone_id;
  std::string phone_name;
};
struct PhonesChanged {};
struct TransferProgress {
  std::string phone_id;
  std::string phone_name;
  std::string transfer_id;
  std::string filename;
  std::uint64_t received_chunks = 0;
  std::uint64_t total_chunks = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t size = 0;
};
struct FileSaved {
  std::string phone_id;
  std::string phone_name;
  std::string transfer_id;
  std::string name;
  std::string path;
  std::string folder_label;
  std::uint64_t size = 0;
  std::int64_t saved_at_ms = 0;
};
struct TransferFailed {
  std::string phone_name;
  std::string filename;
  std::string code;
  std::string message;
};
struct StatusChanged {};
struct ErrorEvent {
  std::string message;
};

using CoreEvent = std::variant<PairingRotated, PhonePaired, PhonesChanged, TransferProgress,
                               FileSaved, TransferFailed, StatusChanged, ErrorEvent>;

// Called on the thread that raised the event; must be callable from any thread at once.
using EventListener = std::function<void(const CoreEvent&)>;

using EventList = std::vector<CoreEvent>;

void push_event(EventList& events, CoreEvent event);

// The event's name as written under "type" ("pairingRotated", ...).
const char* event_type(const CoreEvent& event);

// One compact JSON object: "type" first, then the variant's fields in their fixed order.
std::string event_json(const CoreEvent& event);

}  // namespace ruskel::companion
