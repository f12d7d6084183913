#pragma once

// One phone-facing HTTP connection: its socket, read buffer, deadline and limits, and the loop
// that reads its requests, hands them to the bridge and writes the replies.

#include <memory>

#include "core/server/asio.h"
#include "core/server/budget.h"
#include "core/server/connections.h"
#include "core/server/read_turns.h"
#include "core/server/server.h"
#include "core/server/work_queue.h"

namespace ruskel::server {

// What every connection of the HTTP task shares.
struct ConnectionContext {
  std::shared_ptr<companion::Companion> companion;
  std::shared_ptr<Connections> connections;
  std::shared_ptr<BodyBudget> budget;
  std::shared_ptr<ReadTurns> turns;
  std::shared_ptr<WorkQueue> work;
  ServerLimits limits;
};

// Serves an accepted connection, on its strand, until it ends.
asio::awaitable<void> serve_connection(tcp::socket socket, Strand strand,
                                       std::shared_ptr<Connections::Entry> entry,
                                       std::shared_ptr<const ConnectionContext> context);

}  // namespace ruskel::server
