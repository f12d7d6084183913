#pragma once

// The turns at reading request bodies on the connections' threads, taken per device (source
// address).

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "core/server/asio.h"

namespace ruskel::server {

// A read of a body is the costly step of the connections' threads: it copies up to a few hundred
// kilobytes from the socket, touches the body's memory and hashes what came. Left in the order the
// sockets became readable, a paired phone's request would be read only after one such read of
// every other connection with bytes waiting, hundreds under a flood. Here one read runs at a time,
// so the other thread stays free for everything else, and the devices with reads waiting take
// turns: one read each, then the next device. A device with many connections streaming gets one
// read per turn like a device with one, so the phone's body waits for at most one read of each
// other device. A turn ends by a hand-over posted behind the handlers that queued meanwhile, so
// that between two reads the threads serve what else is ready, even when each read finds the
// turn free.
class ReadTurns : public std::enable_shared_from_this<ReadTurns> {
 public:
  // `executor`: the connections' threads.
  explicit ReadTurns(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // A connection's place in the queue; `timer` (on the connection's strand) is cancelled once the
  // turn is its, to wake its wait.
  struct Waiter {
    asio::ip::address source;
    std::shared_ptr<asio::steady_timer> timer;
    bool granted = false;
  };

  // Queues for the turn; it is granted at once when free and nobody waits for it.
  std::shared_ptr<Waiter> enqueue(const asio::ip::address& source,
                                  std::shared_ptr<asio::steady_timer> timer);
  bool granted(const Waiter& waiter);
  // Leaves the queue; true when the turn was granted before: it is then the caller's, to end with
  // `done`.
  bool withdraw(const std::shared_ptr<Waiter>& waiter);
  // Ends the current read; the turn passes on, to the next device in rotation, once the handlers
  // queued behind it have run.
  void done();

 private:
  void hand_over();

  const asio::any_io_executor executor_;
  std::mutex mutex_;
  bool taken_ = false;
  // The waiters of each device, in arrival order.
  std::map<asio::ip::address, std::deque<std::shared_ptr<Waiter>>> waiting_;
  std::list<asio::ip::address> rotation_;  // the devices with waiters, next turn first
};

}  // namespace ruskel::server
