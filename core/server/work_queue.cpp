/*
 * Schedules each device's tasks onto the pool in rotating turns. post queues a task under its
 * source address, and start_next, always entered with mutex_ held, hands out tasks while fewer
 * than threads_ run. finished runs on each task's pool thread; it releases the task's counts,
 * drops a device with nothing left and starts the next task.
 */
#include "core/server/work_queue.h"

#include <exception>

#include "core/log.h"

namespace ruskel::server {

void WorkQueue::post(const asio::ip::address& source, Task task) {
  std::lock_guard lock(mutex_);
  Device& device = devices_[source];
  // A device joins turns_ only when it had nothing waiting, so it is listed there at most once.
  if (device.tasks.empty()) {
    turns_.push_back(source);
  }
  device.tasks.push_back(std::move(task));
  start_next();
}

void WorkQueue::start_next() {
  while (running_ < threads_ && !turns_.empty()) {
    auto next = turns_.begin();
    while (next != turns_.end() && devices_.at(*next).running >= per_device_) {
      ++next;
    }
    if (next == turns_.end()) {
      next = turns_.begin();  // only devices at their share have work: a thread is not left idle
    }
    const asio::ip::address source = *next;
    Device& device = devices_.at(source);
    Task task = std::move(device.tasks.front());
    device.tasks.pop_front();
    if (device.tasks.empty()) {
      turns_.erase(next);
    } else {
      turns_.splice(turns_.end(), turns_, next);  // its next task waits for the others' turns
    }
    ++running_;
    ++device.running;
    asio::post(pool_, [self = shared_from_this(), source, task = std::move(task)]() mutable {
      // Every exception is caught and logged, so finished always runs and the counts are released;
      // self keeps the queue alive until then.
      try {
        task();
      } catch (const std::exception& e) {
        log::get("ruskel_core::server")->error("blocking task failed: {}", e.what());
      } catch (...) {
        log::get("ruskel_core::server")->error("blocking task failed");
      }
      self->finished(source);
    });
  }
}

void WorkQueue::finished(const asio::ip::address& source) {
  std::lock_guard lock(mutex_);
  --running_;
  const auto it = devices_.find(source);
  if (--it->second.running == 0 && it->second.tasks.empty()) {
    devices_.erase(it);
  }
  start_next();
}

}  // namespace ruskel::server
