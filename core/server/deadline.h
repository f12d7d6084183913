#pragma once

// A connection's deadline: the time by which the socket's current wait must end.

#include <memory>

#include "core/server/asio.h"

namespace ruskel::server {

// Ends a socket's pending operations at a deadline unless disarmed first. Ours rather than
// beast::tcp_stream::expires_after, because that one closes the socket when it fires: the
// descriptor could then be reused by a new connection while a blocking thread still sends this
// connection's reply through it. This one only cancels the pending operation; the descriptor is
// closed by the connection alone, once nothing else uses it.
// A wake-up already queued when the deadline is disarmed or set again finds a later expiry and does
// nothing; one that runs after its owner has gone finds no socket.
class Deadline {
 public:
  Deadline(const Strand& strand, tcp::socket& socket)
      : state_(std::make_shared<State>(strand, socket)) {}
  ~Deadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void cancel_at(Clock::time_point deadline) {
    state_->timer.expires_at(deadline);
    state_->timer.async_wait([state = state_](boost::system::error_code ec) {
      if (!ec && state->socket != nullptr && state->timer.expiry() <= Clock::now()) {
        boost::system::error_code ignored;
        state->socket->cancel(ignored);
      }
    });
  }
  void disarm() { state_->timer.expires_at(Clock::time_point::max()); }

 private:
  struct State {
    State(const Strand& strand, tcp::socket& owner) : timer(strand), socket(&owner) {}
    asio::steady_timer timer;
    tcp::socket* socket;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ruskel::server
