#include "core/server/budget.h"

#include <algorithm>

#include "core/protocol.h"

namespace ruskel::server {

BufferPool& body_buffers() {
  // As many as a burst of uploads keeps busy, within room for four full chunks.
  static BufferPool pool(4 * protocol::kBodyLimit, 32, kBufferIdleLimit);
  return pool;
}

namespace {

// Bodies smaller than this are made to measure instead of taking a pooled buffer.
constexpr std::size_t kPooledFrom = 65536;

}  // namespace

std::shared_ptr<BodyBudget::Waiter> BodyBudget::enqueue(const asio::ip::address& source,
                                                        std::size_t bytes, const Strand& strand) {
  auto waiter = std::make_shared<Waiter>(
      Waiter{source, bytes, 0, std::make_shared<asio::steady_timer>(strand), false});
  std::lock_guard lock(mutex_);
  waiter->serial = next_serial_++;
  waiting_[source].push_back(waiter);
  admit_waiting();
  return waiter;
}

bool BodyBudget::admitted(const Waiter& waiter) {
  std::lock_guard lock(mutex_);
  return waiter.admitted;
}

bool BodyBudget::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->admitted) {
    return true;
  }
  const auto device = waiting_.find(waiter->source);
  std::erase(device->second, waiter);
  if (device->second.empty()) {
    waiting_.erase(device);
  }
  // It may have been the one the others waited behind.
  admit_waiting();
  return false;
}

bool BodyBudget::try_take(const asio::ip::address& source, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const std::size_t held = held_by(source);
  if (!waiting_.empty() || total_ + bytes > open_to(held) || held + bytes > per_source_limit_) {
    return false;
  }
  total_ += bytes;
  per_source_[source] = held + bytes;
  return true;
}

void BodyBudget::release(const asio::ip::address& source, std::size_t bytes) {
  if (bytes == 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  total_ -= bytes;
  const auto it = per_source_.find(source);
  it->second -= bytes;
  if (it->second == 0) {
    per_source_.erase(it);
  }
  admit_waiting();
}

std::size_t BodyBudget::held_by(const asio::ip::address& source) const {
  const auto it = per_source_.find(source);
  return it == per_source_.end() ? 0 : it->second;
}

void BodyBudget::admit_waiting() {
  while (!waiting_.empty()) {
    // Of each device only its first waiting body is in the running.
    auto next = waiting_.end();
    std::size_t next_held = 0;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      const Waiter& w = *it->second.front();
      const std::size_t held = held_by(it->first);
      if (held != 0 && held + w.bytes > per_source_limit_) {
        continue;  // waits for its own device's bodies
      }
      if (next == waiting_.end() || held < next_held ||
          (held == next_held && w.serial < next->second.front()->serial)) {
        next = it;
        next_held = held;
      }
    }
    if (next == waiting_.end()) {
      return;
    }
    const auto waiter = next->second.front();
    if (total_ != 0 && total_ + waiter->bytes > open_to(next_held)) {
      return;  // the others wait behind it
    }
    total_ += waiter->bytes;
    per_source_[waiter->source] = next_held + waiter->bytes;
    waiter->admitted = true;
    asio::post(waiter->timer->get_executor(), [timer = waiter->timer] { timer->cancel(); });
    next->second.pop_front();
    if (next->second.empty()) {
      waiting_.erase(next);
    }
  }
}

bool BodyCharge::cover(std::size_t capacity) {
  if (capacity <= bytes_) {
    return true;
  }
  if (!budget_.try_take(source_, capacity - bytes_)) {
    return false;
  }
  bytes_ = capacity;
  return true;
}

bool BodyCharge::reserve(ReceivedBody& body, std::size_t wanted, std::size_t most) {
  Bytes& room = body.room;
  if (room.size() >= wanted) {
    return true;
  }
  // An admitted body's whole length is already its own.
  const bool admitted = bytes_ >= most;
  if (room.capacity() == 0 && most > kPooledFrom) {
    Bytes kept = body_buffers().take();
    if ((!admitted || kept.capacity() >= most) && cover(kept.capacity())) {
      room = std::move(kept);
      if (room.size() >= wanted) {
        return true;
      }
    } else {
      body_buffers().give_back(std::move(kept));
    }
  }
  if (admitted) {
    // Set aside whole but touched only as the body arrives: growing it never moves the bytes, and
    // each step zeroes only the room for the next read, not megabytes at once on the thread that
    // reads every connection.
    room.reserve(most);
    room.resize(wanted);
    return true;
  }
  const std::size_t target = std::min(most, std::max(wanted, 2 * room.capacity()));
  if (!cover(target)) {
    return false;
  }
  room.resize(body.size);  // only the body's bytes move to the larger memory
  room.reserve(target);
  room.resize(target);
  return true;
}

}  // namespace ruskel::server
