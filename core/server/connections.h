#pragma once

// The open connections of the HTTP task, capped in total and per device (source address).

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/server/asio.h"

namespace ruskel::server {

// When the table is full, the device holding the most connections gives up its oldest, busy or
// idle, so that a device holding none always gets in; a device at its own cap gives up its own
// oldest. A stop closes the idle connections at once and lets the busy ones finish their request.
class Connections : public std::enable_shared_from_this<Connections> {
 public:
  // The flags change under the table's lock; the socket is touched only on the connection's
  // strand.
  struct Entry {
    Entry(Strand on, asio::ip::address from, std::uint64_t arrival)
        : strand(std::move(on)), source(std::move(from)), serial(arrival) {}

    Strand strand;
    asio::ip::address source;
    std::uint64_t serial = 0;       // order of arrival
    tcp::socket* socket = nullptr;  // set once the connection's task runs
    // A wait of the connection's that is not on its socket (room for its body); an eviction ends
    // it too.
    asio::steady_timer* waiting = nullptr;
    bool idle = true;
    bool evicted = false;
    bool counted = true;  // still in the table's counts
    bool gone = false;
    std::list<std::shared_ptr<Entry>>::iterator position;  // in its device's list
  };

  Connections(std::size_t max_total, std::size_t max_per_source)
      : max_total_(max_total), max_per_source_(max_per_source) {}

  // Registers a new connection, first evicting one when a cap is reached.
  std::shared_ptr<Entry> admit(Strand strand, const asio::ip::address& source);
  // On the connection's strand, before its first wait.
  void attach(const std::shared_ptr<Entry>& entry, tcp::socket& socket);
  // On the connection's strand, before its socket closes.
  void remove(const std::shared_ptr<Entry>& entry);
  void set_idle(const std::shared_ptr<Entry>& entry, bool idle);
  // On the connection's strand: the wait an eviction must end besides the socket's, or nullptr.
  void set_waiting(const std::shared_ptr<Entry>& entry, asio::steady_timer* timer);
  // Whether the connection should end instead of serving another request.
  bool closing(const std::shared_ptr<Entry>& entry);
  void stop();

 private:
  struct Device {
    std::list<std::shared_ptr<Entry>> entries;  // oldest first
  };
  // Devices by the number of connections they hold, most first; of equal ones, the one with the
  // oldest connection first.
  struct Rank {
    std::size_t count;
    std::uint64_t oldest;
    asio::ip::address source;
    bool operator<(const Rank& other) const {
      if (count != other.count) {
        return count > other.count;
      }
      if (oldest != other.oldest) {
        return oldest < other.oldest;
      }
      return source < other.source;
    }
  };

  Rank rank_of(const asio::ip::address& source, const Device& device) const;
  // Takes the entry out of the counts; the connection itself ends on its strand.
  void uncount(const std::shared_ptr<Entry>& entry);
  // By value: the entry given may be the table's own copy, which this drops.
  void evict(std::shared_ptr<Entry> entry);
  // Wakes the connection's wait for its next request; a connection busy by then ends after it.
  void close_if_idle(const std::shared_ptr<Entry>& entry);

  const std::size_t max_total_;
  const std::size_t max_per_source_;
  std::mutex mutex_;
  std::map<asio::ip::address, Device> devices_;
  std::set<Rank> ranks_;
  std::size_t count_ = 0;
  std::uint64_t next_serial_ = 0;
  bool stopping_ = false;
};

}  // namespace ruskel::server
