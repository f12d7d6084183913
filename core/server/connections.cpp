/*
 * Keeps the table of open connections, grouped by source address, and decides which one to end
 * when a new one arrives over a cap. Entries are kept in the order they arrived, and a set ranks
 * the devices so the one to evict is its first element. Every change happens under one mutex. The
 * socket and timer are touched only by work posted to the connection's strand, which checks under
 * the lock whether the connection has already gone.
 */
#include "core/server/connections.h"

#include <iterator>

namespace ruskel::server {

std::shared_ptr<Connections::Entry> Connections::admit(Strand strand,
                                                       const asio::ip::address& source) {
  std::lock_guard lock(mutex_);
  // With a total cap of 4, A holding serials 0 and 2 and B holding 1 and 3, a new device C takes
  // the else branch: A ranks before B on its older serial 0, so serial 0 is evicted.
  if (const auto mine = devices_.find(source);
      mine != devices_.end() && mine->second.entries.size() >= max_per_source_) {
    evict(mine->second.entries.front());
  } else if (count_ >= max_total_ && !ranks_.empty()) {
    evict(devices_.at(ranks_.begin()->source).entries.front());
  }
  auto entry = std::make_shared<Entry>(std::move(strand), source, next_serial_++);
  auto& device = devices_[source];
  // A set key must not change while it is in the set, so the device's rank is taken out before it
  // grows; rank_of reads front(), so an empty device has no rank to remove.
  if (!device.entries.empty()) {
    ranks_.erase(rank_of(source, device));
  }
  device.entries.push_back(entry);
  entry->position = std::prev(device.entries.end());
  ranks_.insert(rank_of(source, device));
  ++count_;
  return entry;
}

void Connections::attach(const std::shared_ptr<Entry>& entry, tcp::socket& socket) {
  std::lock_guard lock(mutex_);
  entry->socket = &socket;
}

void Connections::remove(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  // Set before uncount so that an eviction already posted to the strand finds the connection gone
  // and leaves its socket alone; uncount does nothing if an eviction already uncounted it.
  entry->gone = true;
  uncount(entry);
}

void Connections::set_idle(const std::shared_ptr<Entry>& entry, bool idle) {
  std::lock_guard lock(mutex_);
  entry->idle = idle;
}

void Connections::set_waiting(const std::shared_ptr<Entry>& entry, asio::steady_timer* timer) {
  std::lock_guard lock(mutex_);
  entry->waiting = timer;
}

bool Connections::closing(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  return stopping_ || entry->evicted;
}

void Connections::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (const auto& [source, device] : devices_) {
    for (const auto& entry : device.entries) {
      close_if_idle(entry);
    }
  }
}

Connections::Rank Connections::rank_of(const asio::ip::address& source,
                                       const Device& device) const {
  return {device.entries.size(), device.entries.front()->serial, source};
}

void Connections::uncount(const std::shared_ptr<Entry>& entry) {
  if (!entry->counted) {
    return;
  }
  entry->counted = false;
  const auto device = devices_.find(entry->source);
  // The old rank is erased while the entry is still listed, because it was built from this count
  // and front serial.
  ranks_.erase(rank_of(entry->source, device->second));
  device->second.entries.erase(entry->position);
  // An empty device is dropped rather than ranked, since rank_of needs a front entry.
  if (device->second.entries.empty()) {
    devices_.erase(device);
  } else {
    ranks_.insert(rank_of(entry->source, device->second));
  }
  --count_;
}

void Connections::evict(std::shared_ptr<Entry> entry) {
  entry->evicted = true;
  uncount(entry);
  // Shut down rather than closed: a blocking thread may still send the connection's reply through
  // its descriptor, which must not be reused meanwhile. Its task closes it on the way out.
  const Strand strand = entry->strand;
  asio::post(strand, [self = shared_from_this(), entry = std::move(entry)] {
    std::lock_guard lock(self->mutex_);
    if (entry->gone) {
      return;
    }
    boost::system::error_code ignored;
    if (entry->socket != nullptr) {
      entry->socket->cancel(ignored);
      entry->socket->shutdown(tcp::socket::shutdown_both, ignored);
    }
    if (entry->waiting != nullptr) {
      entry->waiting->cancel();
    }
  });
}

void Connections::close_if_idle(const std::shared_ptr<Entry>& entry) {
  asio::post(entry->strand, [self = shared_from_this(), entry] {
    std::lock_guard lock(self->mutex_);
    // Only a connection waiting for its next request is woken; a busy one sees closing() return
    // true once its request is done.
    if (!entry->gone && entry->idle && entry->socket != nullptr) {
      boost::system::error_code ignored;
      entry->socket->cancel(ignored);
    }
  });
}

}  // namespace ruskel::server
