#pragma once

// The memory of request bodies in flight: each body's memory, and the budget that bounds all of
// it, in total and per device (source address).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "core/buffer_pool.h"
#include "core/bytes.h"
#include "core/server/asio.h"

namespace ruskel::server {

// The process's pool for request bodies: up to 32 buffers, together at most four of the largest
// bodies the phone API takes.
BufferPool& body_buffers();

// A request body held in memory that grows as its bytes arrive. `room` is memory the body may grow
// into without a zero fill: pooled buffers come whole, so only memory that is new to the process is
// ever zeroed, and that once.
struct ReceivedBody {
  Bytes room;
  std::size_t size = 0;  // the body's bytes at the start of `room`

  std::uint8_t* end() { return room.data() + size; }
  std::size_t room_left() const { return room.size() - size; }
  // The body alone, as the bridge takes it.
  Bytes release() {
    room.resize(size);
    size = 0;
    return std::move(room);
  }
};

// A body of announced length is admitted whole before its first byte is read, so that every
// admitted body can finish; the others wait. Of the waiting bodies, the next admitted is the first
// (in arrival order) of the device that holds the least, among devices with room left in their
// share: a device holding none goes first, and one device's many bodies cannot hold back
// another's. The last `kept_for_new_devices` bytes of the total go only to a device holding
// nothing, so that while other devices' slow bodies hold the rest, such a device's bodies still
// get in one at a time. A body larger than a share is admitted only when its device holds nothing,
// and one larger than the total only when nothing is held.
class BodyBudget {
 public:
  BodyBudget(std::size_t total, std::size_t per_source, std::size_t kept_for_new_devices)
      : limit_(total),
        per_source_limit_(per_source),
        kept_(std::min(kept_for_new_devices, total)) {}

  // A body's place in the queue; `timer` (on the connection's strand) is cancelled once the body
  // is admitted, to wake its wait.
  struct Waiter {
    asio::ip::address source;
    std::size_t bytes = 0;
    std::uint64_t serial = 0;  // order of arrival
    std::shared_ptr<asio::steady_timer> timer;
    bool admitted = false;
  };

  // Queues a body of `bytes` from `source`; it may be admitted at once.
  std::shared_ptr<Waiter> enqueue(const asio::ip::address& source, std::size_t bytes,
                                  const Strand& strand);
  bool admitted(const Waiter& waiter);
  // Leaves the queue; true when the body was admitted before, its room then the caller's.
  bool withdraw(const std::shared_ptr<Waiter>& waiter);

  // Room taken without waiting, and only when no body waits: for memory beyond an admission.
  bool try_take(const asio::ip::address& source, std::size_t bytes);
  void release(const asio::ip::address& source, std::size_t bytes);

 private:
  std::size_t held_by(const asio::ip::address& source) const;
  // The part of the total open to a device holding `held`.
  std::size_t open_to(std::size_t held) const { return held == 0 ? limit_ : limit_ - kept_; }
  // Admits waiting bodies for as long as the next one in turn fits.
  void admit_waiting();

  const std::size_t limit_;
  const std::size_t per_source_limit_;
  const std::size_t kept_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<asio::ip::address, std::size_t> per_source_;
  // The waiting bodies of each device, in arrival order.
  std::map<asio::ip::address, std::deque<std::shared_ptr<Waiter>>> waiting_;
  std::uint64_t next_serial_ = 0;
};

// What one request's body holds of the budget; given back when the request is done.
class BodyCharge {
 public:
  BodyCharge(BodyBudget& budget, asio::ip::address source)
      : budget_(budget), source_(std::move(source)) {}
  ~BodyCharge() { budget_.release(source_, bytes_); }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // Room admitted by the budget for this body.
  void add_admitted(std::size_t bytes) { bytes_ += bytes; }
  // Makes the body's room at least `wanted` bytes, never past `most`: an admitted body's memory is
  // set aside whole and grows a step at a time, any other's grows geometrically. Memory within
  // what was admitted is always granted; beyond it, only room that no waiting body needs, so false
  // when there is none now. Small bodies are made to measure: a pooled buffer would cost more to
  // hand back than a small one costs to make.
  bool reserve(ReceivedBody& body, std::size_t wanted, std::size_t most);

 private:
  // Whether the charge covers `capacity` bytes of memory, taking more when it can.
  bool cover(std::size_t capacity);

  BodyBudget& budget_;
  asio::ip::address source_;
  std::size_t bytes_ = 0;
};

}  // namespace ruskel::server
