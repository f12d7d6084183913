#pragma once

// Byte buffers handed back after use and taken again by the next request, so that the upload path
// reuses memory whose pages are already in place instead of asking the system for fresh ones
// (and having them zeroed) for every chunk.

#include <cstddef>
#include <mutex>
#include <vector>

#include "core/bytes.h"

namespace ruskel {

class BufferPool {
 public:
  // Keeps at most max_kept_bytes of capacity, in at most max_kept buffers.
  BufferPool(std::size_t max_kept_bytes, std::size_t max_kept);

  // The kept buffer with the largest capacity, or a new one without any. It is as large as its
  // capacity, its bytes left from earlier use: writing into it needs no zero fill.
  Bytes take();
  // Keeps the buffer's capacity when there is room, else frees it.
  void give_back(Bytes buffer);
  std::size_t kept_bytes() const;

 private:
  const std::size_t max_kept_bytes_;
  const std::size_t max_kept_;
  mutable std::mutex mutex_;
  std::vector<Bytes> kept_;
  std::size_t kept_bytes_ = 0;
};

// The process's pool for request bodies: up to 32 buffers, together at most four full chunks.
BufferPool& body_buffers();

}  // namespace ruskel
