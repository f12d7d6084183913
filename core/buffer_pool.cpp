#include "core/buffer_pool.h"

#include <algorithm>

namespace ruskel {

BufferPool::BufferPool(std::size_t max_kept_bytes, std::size_t max_kept, Clock::duration idle_limit)
    : max_kept_bytes_(max_kept_bytes), max_kept_(max_kept), idle_limit_(idle_limit) {}

void BufferPool::drop_idle(Clock::time_point now, std::vector<Bytes>& dropped) {
  // Given back in order: the idle ones are at the front.
  std::size_t idle = 0;
  while (idle < kept_.size() && now - kept_[idle].given_back > idle_limit_) {
    kept_bytes_ -= kept_[idle].bytes.capacity();
    dropped.push_back(std::move(kept_[idle].bytes));
    ++idle;
  }
  kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(idle));
}

Bytes BufferPool::take(Clock::time_point now) {
  std::vector<Bytes> dropped;  // freed once the lock is released
  std::lock_guard lock(mutex_);
  drop_idle(now, dropped);
  if (kept_.empty()) {
    return {};
  }
  // The last one given back among the largest, so that buffers beyond what is in use at once
  // stay untaken and grow idle.
  const auto largest = std::max_element(
      kept_.rbegin(), kept_.rend(),
      [](const Kept& a, const Kept& b) { return a.bytes.capacity() < b.bytes.capacity(); });
  Bytes buffer = std::move(largest->bytes);
  kept_.erase(std::next(largest).base());
  kept_bytes_ -= buffer.capacity();
  return buffer;
}

void BufferPool::give_back(Bytes buffer, Clock::time_point now) {
  // Only what was cut off is zeroed, once, for the next taker; usually nothing.
  buffer.resize(buffer.capacity());
  if (buffer.capacity() == 0) {
    return;
  }
  std::vector<Bytes> dropped;  // freed once the lock is released
  std::lock_guard lock(mutex_);
  drop_idle(now, dropped);
  kept_bytes_ += buffer.capacity();
  kept_.push_back(Kept{std::move(buffer), now});
  // Over a limit, the smallest buffers go first: the large ones are the costly ones to make.
  while (kept_.size() > max_kept_ || kept_bytes_ > max_kept_bytes_) {
    const auto smallest = std::min_element(
        kept_.begin(), kept_.end(),
        [](const Kept& a, const Kept& b) { return a.bytes.capacity() < b.bytes.capacity(); });
    kept_bytes_ -= smallest->bytes.capacity();
    dropped.push_back(std::move(smallest->bytes));
    kept_.erase(smallest);
  }
}

}  // namespace ruskel
