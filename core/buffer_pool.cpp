#include "core/buffer_pool.h"

#include <algorithm>

namespace ruskel {

BufferPool::BufferPool(std::size_t max_kept_bytes, std::size_t max_kept)
    : max_kept_bytes_(max_kept_bytes), max_kept_(max_kept) {}

Bytes BufferPool::take() {
  std::lock_guard lock(mutex_);
  if (kept_.empty()) {
    return {};
  }
  const auto largest =
      std::max_element(kept_.begin(), kept_.end(),
                       [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
  Bytes buffer = std::move(*largest);
  kept_.erase(largest);
  kept_bytes_ -= buffer.capacity();
  return buffer;
}

void BufferPool::give_back(Bytes buffer) {
  // Only what was cut off is zeroed, once, for the next taker; usually nothing.
  buffer.resize(buffer.capacity());
  if (buffer.capacity() == 0) {
    return;
  }
  std::vector<Bytes> dropped;  // freed once the lock is released
  std::lock_guard lock(mutex_);
  kept_bytes_ += buffer.capacity();
  kept_.push_back(std::move(buffer));
  // Over a limit, the smallest buffers go first: the large ones are the costly ones to make.
  while (kept_.size() > max_kept_ || kept_bytes_ > max_kept_bytes_) {
    const auto smallest =
        std::min_element(kept_.begin(), kept_.end(),
                         [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    kept_bytes_ -= smallest->capacity();
    dropped.push_back(std::move(*smallest));
    kept_.erase(smallest);
  }
}

std::size_t BufferPool::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

BufferPool& body_buffers() {
  // As many as a burst of uploads keeps busy, within room for four of the largest bodies (a full
  // chunk with its nonce, tag and slack: the HTTP body limit).
  static BufferPool pool(4 * 8392704, 32);
  return pool;
}

}  // namespace ruskel
