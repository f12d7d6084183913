#pragma once

// Byte buffers handed back after use and taken again by the next request, so that the upload path
// reuses memory whose pages are already in place instead of asking the system for fresh ones
// (and having them zeroed) for every chunk.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/bytes.h"

namespace ruskel {

// How long a kept buffer may go untaken: long enough to outlast the pauses between a phone's
// chunks, short enough that the memory of a burst goes back to the system soon after it.
inline constexpr std::chrono::seconds kBufferIdleLimit{10};

class BufferPool {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps at most max_kept_bytes of capacity, in at most max_kept buffers, and none that has not
  // been taken again for `idle_limit`: the pool holds what the recent uploads used at once, not
  // the most they ever used.
  BufferPool(std::size_t max_kept_bytes, std::size_t max_kept, Clock::duration idle_limit);

  // The kept buffer with the largest capacity, the one given back last among equals; or a new
  // one without any. It is as large as its capacity, its bytes left from earlier use: writing
  // into it needs no zero fill.
  Bytes take(Clock::time_point now = Clock::now());
  // Keeps the buffer's capacity when there is room, else frees it.
  void give_back(Bytes buffer, Clock::time_point now = Clock::now());

 private:
  struct Kept {
    Bytes bytes;
    Clock::time_point given_back;
  };
  // Moves the buffers idle too long to `dropped`. Under the lock.
  void drop_idle(Clock::time_point now, std::vector<Bytes>& dropped);

  const std::size_t max_kept_bytes_;
  const std::size_t max_kept_;
  const Clock::duration idle_limit_;
  std::mutex mutex_;
  std::vector<Kept> kept_;  // in the order given back
  std::size_t kept_bytes_ = 0;
};

}  // namespace ruskel
