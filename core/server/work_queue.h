#pragma once

// The blocking pool's work, and the queue that gives the phones' devices their turns on it.

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/server/asio.h"

namespace ruskel::server {

// Protocol work of the phones' requests, run on the blocking pool in turns per device (source
// address) instead of in arrival order: a device with many requests under way gets one task
// started per turn like a device with one, so it cannot keep another device's request waiting
// behind all of its own. No more tasks are handed to the pool than it has threads, and a device
// already running `per_device` tasks lets the others go first, taking a thread only when none of
// them has work.
class WorkQueue : public std::enable_shared_from_this<WorkQueue> {
 public:
  using Task = std::move_only_function<void()>;

  WorkQueue(asio::thread_pool& pool, std::size_t threads, std::size_t per_device)
      : pool_(pool), threads_(threads), per_device_(per_device) {}

  void post(const asio::ip::address& source, Task task);

 private:
  struct Device {
    std::deque<Task> tasks;
    std::size_t running = 0;
  };

  // Hands tasks to the pool while it has threads free.
  void start_next();
  void finished(const asio::ip::address& source);

  asio::thread_pool& pool_;
  const std::size_t threads_;
  const std::size_t per_device_;
  std::mutex mutex_;
  std::map<asio::ip::address, Device> devices_;
  std::list<asio::ip::address> turns_;  // the devices with tasks waiting, next turn first
  std::size_t running_ = 0;
};

// Runs fn through `post` (a blocking-pool queue) and resumes the waiting coroutine on its own
// executor with fn's result, or with nothing when fn ended abnormally.
// Not a coroutine itself: g++ 12 mishandles lambdas moved into coroutine parameters.
template <typename R, typename Post, typename F>
asio::awaitable<std::optional<R>> run_blocking(Post post, F fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      [post = std::move(post), fn = std::move(fn)](auto handler) mutable {
        post([fn = std::move(fn), handler = std::move(handler)]() mutable {
          std::optional<R> result;
          try {
            result.emplace(fn());
          } catch (...) {
            result.reset();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace ruskel::server
