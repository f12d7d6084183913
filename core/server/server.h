#pragma once

// The companion's network side: the asynchronous runtime, the HTTP listener for the phones with
// its request bridge to Companion::handle, the maintenance task, the pairing offer and the DNS-SD
// advertisement. server::start opens all of it; ServerHandle is how the rest of the system
// reaches it afterwards.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/protocol.h"
#include "core/result.h"
#include "core/server/offer.h"

namespace ruskel::companion {
class Companion;
}

namespace ruskel::server {

class MdnsState;
class ShutdownSignal;

// Worker threads for tasks, two threads for the phones' connections, and a separate pool for
// blocking work (the phone API's protocol work, sweeps). Destroying it stops them all and joins
// their threads.
class Runtime {
 public:
  // 0 workers: one per hardware thread (the connections' threads come on top).
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);

  struct Pools;
  Pools& pools() { return *pools_; }

 private:
  std::unique_ptr<Pools> pools_;
};

// Limits of the phone-facing HTTP server: any device on the network reaches it before pairing,
// so each bounds what one peer can hold of memory, descriptors or time. The README's security
// section gives the reasons for the values.
struct ServerLimits {
  // An idle keep-alive connection is closed after this.
  std::chrono::milliseconds idle_timeout{30000};
  // A request head must arrive within this once its first byte has.
  std::chrono::milliseconds head_timeout{10000};
  // A body must keep min_body_rate bytes per second on average after body_grace, and no read of it
  // may wait longer than stall_timeout.
  std::size_t min_body_rate = 4096;
  std::chrono::milliseconds body_grace{10000};
  std::chrono::milliseconds stall_timeout{15000};
  // A reply must be written within this plus its size at min_body_rate.
  std::chrono::milliseconds write_timeout{10000};
  // Memory of request bodies in flight, in total and per source address. A body of announced
  // length is admitted whole before it is read, or waits for its turn; a chunked one grows only
  // into room that no waiting body needs, and is refused (413) when there is none.
  std::size_t body_budget = std::size_t{160} << 20;
  std::size_t body_budget_per_source = std::size_t{64} << 20;
  // Of the total, the room admitted only to a source holding no body: one body of the largest
  // size, so that a phone's chunks still get in, one at a time, while other devices' slow bodies
  // hold all the rest.
  std::size_t body_budget_for_new_sources = protocol::kBodyLimit;
  // Open connections; the process's descriptor limit may lower both (half of it in total, a
  // quarter of that per source address). When full, the source holding the most gives up its
  // oldest connection; a source at its own cap gives up its own oldest.
  std::size_t max_connections = 2048;
  std::size_t max_connections_per_source = 256;
  // The most connections one turn of the accept loop takes from the listener: a flood's
  // connections meet the table together and its surplus gives way before it is served.
  std::size_t accepted_per_turn = 64;
};

// The port the phones look for first.
inline constexpr std::uint16_t kDefaultPort = 47821;

struct ServerOptions {
  std::shared_ptr<companion::Companion> companion;
  std::uint16_t port = kDefaultPort;
  std::string ip = "0.0.0.0";  // IPv4 or IPv6 text
  bool advertise = true;
  // The pairing offer then also lists the loopback address.
  bool loopback_address = false;
  ServerLimits limits;
};

class ServerHandle {
 public:
  ServerHandle(std::unique_ptr<MdnsState> mdns, std::shared_ptr<companion::Companion> companion,
               std::shared_ptr<ShutdownSignal> shutdown, std::uint16_t port, ServerOptions options);
  // Dropping the handle also ends the tasks, as the signal's sender goes away.
  ~ServerHandle();
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;

  const std::shared_ptr<companion::Companion>& companion() const { return companion_; }
  // The port actually bound.
  std::uint16_t port() const { return port_; }
  // The options as given, without the engine.
  const ServerOptions& options() const { return options_; }
  // Whether the DNS-SD advertisement runs.
  bool advertising();

  // The offer, rotated first when less than min_remaining_ms of its life is left.
  PairingOffer pairing_offer(std::int64_t min_remaining_ms) const;
  // Registers the service again under a new display name.
  void readvertise(const std::string& display_name);
  // Signals the HTTP and maintenance tasks to stop and withdraws the advertisement. Returns at
  // once (the withdrawal waits at most 500 ms); may be called more than once.
  void stop();

 private:
  std::mutex mdns_mutex_;
  std::unique_ptr<MdnsState> mdns_;
  std::shared_ptr<companion::Companion> companion_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::uint16_t port_;
  ServerOptions options_;
};

// Binds the listener (the wanted port, then lastPort, then one the system picks), remembers the
// port in lastPort, and starts the HTTP task, the advertisement and the maintenance task on the
// runtime. Fails with the system's error when no listener could be opened.
Result<std::shared_ptr<ServerHandle>> start(Runtime& runtime, ServerOptions options);

}  // namespace ruskel::server
