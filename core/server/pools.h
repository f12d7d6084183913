#pragma once

// The runtime's threads, for the server's files (and tests that must hold one of them).

#include <cstddef>
#include <thread>
#include <vector>

#include "core/server/asio.h"
#include "core/server/server.h"

namespace ruskel::server {

struct Runtime::Pools {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // The phones' connections, on threads of their own: they only move bytes (their protocol work
  // runs on the blocking pool). Two, so that while one is in a costly step (a turn at reading a
  // body, a burst of connections to accept or close) the other serves what else is ready, a
  // paired phone's request among it; with more, each step of a request would more often wake
  // another thread than go on where the previous one ended.
  static constexpr int kConnectionThreads = 2;
  asio::io_context net{kConnectionThreads};
  asio::executor_work_guard<asio::io_context::executor_type> net_work{net.get_executor()};
  std::vector<std::thread> workers;
  const std::size_t blocking_threads;
  asio::thread_pool blocking;

  explicit Pools(std::size_t threads) : blocking_threads(threads), blocking(threads) {}
};

}  // namespace ruskel::server
