/*
 * Grants one read turn at a time, per source address, under a single mutex. A granted waiter must
 * end its read with done. done posts hand_over, which keeps taken_ set while it passes the turn to
 * the oldest waiter of the next source in rotation. That waiter is woken by cancelling its timer.
 */
#include "core/server/read_turns.h"

#include <algorithm>

namespace ruskel::server {

std::shared_ptr<ReadTurns::Waiter> ReadTurns::enqueue(const asio::ip::address& source,
                                                      std::shared_ptr<asio::steady_timer> timer) {
  auto waiter = std::make_shared<Waiter>(Waiter{source, std::move(timer), false});
  std::lock_guard lock(mutex_);
  if (!taken_ && rotation_.empty()) {
    taken_ = true;
    waiter->granted = true;
    return waiter;
  }
  // A source joins rotation only when its queue goes from empty to non-empty, so it appears in
  // rotation at most once.
  auto& queue = waiting_[source];
  if (queue.empty()) {
    rotation_.push_back(source);
  }
  queue.push_back(waiter);
  return waiter;
}

bool ReadTurns::granted(const Waiter& waiter) {
  std::lock_guard lock(mutex_);
  return waiter.granted;
}

bool ReadTurns::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->granted) {
    return true;
  }
  // A waiter that was never granted is still queued under its source, so this lookup finds it.
  const auto device = waiting_.find(waiter->source);
  std::erase(device->second, waiter);
  if (device->second.empty()) {
    waiting_.erase(device);
    rotation_.remove(waiter->source);
  }
  return false;
}

void ReadTurns::done() {
  asio::post(executor_, [self = shared_from_this()] { self->hand_over(); });
}

void ReadTurns::hand_over() {
  std::lock_guard lock(mutex_);
  if (rotation_.empty()) {
    taken_ = false;
    return;
  }
  // With rotation [A,B] and two waiters for A, A's first waiter is granted and rotation becomes
  // [B,A].
  const auto source = rotation_.front();
  rotation_.pop_front();
  const auto device = waiting_.find(source);
  const auto waiter = device->second.front();
  device->second.pop_front();
  if (device->second.empty()) {
    waiting_.erase(device);
  } else {
    rotation_.push_back(source);
  }
  waiter->granted = true;
  // The cancel is posted to the timer's own executor instead of being called here under the mutex.
  asio::post(waiter->timer->get_executor(), [timer = waiter->timer] { timer->cancel(); });
}

}  // namespace ruskel::server
