#include "core/server/connection.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/companion/companion.h"
#include "core/crypto.h"
#include "core/server/bridge.h"
#include "core/server/deadline.h"

namespace ruskel::server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Beast's number for HTTP/1.1, for a reply to a request whose head could not be read.
constexpr unsigned kHttp11 = 11;
// A head may not exceed this, nor a chunked body's size line its extensions; the read buffer's
// fixed size bounds anything else that must be buffered before it can be parsed.
constexpr std::uint32_t kHeaderLimit = 16384;
constexpr std::size_t kChunkExtensionLimit = 1024;
constexpr std::size_t kReadBufferSize = 65536;
// The most one read of a body takes in its turn: the phones' connections share their threads, and
// a socket holding megabytes would keep a paired phone waiting.
constexpr std::size_t kMostPerRead = 256 * 1024;
// How long the rest of a refused body is read and dropped before the connection closes.
constexpr auto kLingerTime = std::chrono::seconds(2);

// The parser's side of a ReceivedBody: only chunked bodies go through it.
struct AppendBody {
  using value_type = ReceivedBody;

  static std::uint64_t size(const value_type& body) { return body.size; }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*header*/, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& /*length*/, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        // Room for a whole read buffer is reserved before each read.
        if (body_.room_left() < buffer.size()) {
          ec = http::error::buffer_overflow;
          return taken;
        }
        std::memcpy(body_.end(), buffer.data(), buffer.size());
        body_.size += buffer.size();
        taken += buffer.size();
      }
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Request = http::request<AppendBody>;
using Response = http::response<http::vector_body<std::uint8_t>>;

Response to_response(HttpReply reply, unsigned version, bool keep_alive) {
  Response res;
  res.version(version);
  res.result(reply.status);
  for (auto& field : reply.headers) {
    res.set(field.name, field.value);
  }
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// How long `bytes` take at the slowest rate a peer may send or read at.
std::chrono::milliseconds at_min_rate(const ServerLimits& limits, std::size_t bytes) {
  return std::chrono::milliseconds(bytes * 1000 / limits.min_body_rate);
}

// A reply as it goes on the wire, and how much of it has gone.
struct WireReply {
  std::string bytes;
  std::size_t sent = 0;
  bool keep_alive = false;
};

// The reply's bytes; to a HEAD request only its head, with the length its body would have.
WireReply wire_reply(HttpReply reply, unsigned version, bool keep_alive, bool head_only) {
  Response res;
  try {
    res = to_response(std::move(reply), version, keep_alive);
  } catch (const std::exception&) {
    // A status that cannot carry the body it was given.
    res = to_response(error_response(protocol::ErrorKind::internal), version, keep_alive);
  }
  WireReply wire{{}, 0, keep_alive};
  http::response_serializer<Response::body_type> serializer(res);
  serializer.split(head_only);
  beast::error_code ec;
  while (!ec && !(head_only ? serializer.is_header_done() : serializer.is_done())) {
    serializer.next(ec, [&](beast::error_code& /*ec*/, const auto& buffers) {
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        wire.bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return wire;
}

// Sends what of the reply the socket takes without waiting. Runs on the thread that made the
// reply, so that the phone has it without waiting for a connections' thread to wake; the
// connection's task is suspended meanwhile and sends the rest, if any.
void send_now(int fd, WireReply& reply) {
  while (reply.sent < reply.bytes.size()) {
    const ssize_t n = ::send(fd, reply.bytes.data() + reply.sent, reply.bytes.size() - reply.sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // full, or broken: the connection's task finds out which
    }
    reply.sent += static_cast<std::size_t>(n);
  }
}

void limit_chunk_extensions(std::uint64_t /*size*/, beast::string_view extensions,
                            boost::system::error_code& ec) {
  if (extensions.size() > kChunkExtensionLimit) {
    ec = http::error::bad_chunk_extension;
  }
}

// The status a request is refused with for its transfer codings, or 0 when its body's length is
// known. Only a chunked body has a length when a request names codings: a final coding other than
// chunked leaves it unknown (400), and a coding under chunked would have to be undone, which this
// server does not do (501).
std::uint16_t transfer_coding_refusal(const http::request_parser<AppendBody>& parser) {
  const auto [first, last] = parser.get().equal_range(http::field::transfer_encoding);
  if (first == last) {
    return 0;
  }
  std::vector<beast::string_view> codings;
  for (auto field = first; field != last; ++field) {
    beast::string_view list = field->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      beast::string_view coding = list.substr(0, comma);
      list = comma == beast::string_view::npos ? beast::string_view() : list.substr(comma + 1);
      const auto from = coding.find_first_not_of(" \t");
      if (from != beast::string_view::npos) {
        codings.push_back(coding.substr(from, coding.find_last_not_of(" \t") + 1 - from));
      }
    }
  }
  const auto is_chunked = [](beast::string_view coding) {
    return beast::iequals(coding, "chunked");
  };
  if (codings.empty() || !is_chunked(codings.back())) {
    return 400;
  }
  if (codings.size() > 1) {
    // Chunked twice is a broken message; anything else under it is a coding we cannot undo.
    return std::any_of(codings.begin(), codings.end() - 1, is_chunked) ? 400 : 501;
  }
  // The parser reads the same list: a body whose one coding is chunked is read as chunked.
  assert(parser.chunked());
  return 0;
}

class Connection {
 public:
  Connection(tcp::socket socket, Strand strand, std::shared_ptr<Connections::Entry> entry,
             std::shared_ptr<const ConnectionContext> context)
      : socket_(std::move(socket)),
        strand_(std::move(strand)),
        entry_(std::move(entry)),
        context_(std::move(context)),
        limits_(context_->limits),
        // Fixed size: a head or a chunk-size line that does not fit is refused, not buffered on.
        buffer_(kReadBufferSize),
        deadline_(strand_, socket_),
        turn_timer_(std::make_shared<asio::steady_timer>(strand_)) {
    // Reads take as much as the buffer has room for; a fresh buffer would read 512 bytes at a time.
    buffer_.reserve(kReadBufferSize);
  }

  asio::awaitable<void> serve();

 private:
  using Parser = http::request_parser<AppendBody>;

  Connections& connections() { return *context_->connections; }
  bool closing() { return connections().closing(entry_); }

  // Between requests: waits for the next one's first bytes; false on a stop, an eviction, the
  // idle timeout or the peer's close.
  asio::awaitable<bool> wait_for_request();
  // Waits until the budget admits the body's announced length; false when the connection is to
  // end first.
  asio::awaitable<bool> admit_body(Parser& parser, BodyCharge& charge);
  // Waits on `timer` until `ready()`, or until the connection is to end: an eviction cancels the
  // timer as well as the socket.
  asio::awaitable<void> wait_until(asio::steady_timer& timer, const std::function<bool()>& ready);
  // Runs `read`, which must not wait for bytes, in the device's turn at reading; first waits (until
  // `due` at the latest) for the socket to hold bytes, unless `at_hand` has some already, and again
  // each time `read` finds none. Errors go to ec_.
  asio::awaitable<void> read_in_turn(Clock::time_point due, bool at_hand,
                                     const std::function<void(boost::system::error_code&)>& read);
  asio::awaitable<void> read_body(Parser& parser, BodyCharge& charge, crypto::Sha256& digest);
  // Runs the request through the bridge on the blocking pool and writes the reply; false when the
  // connection is to end after it.
  asio::awaitable<bool> answer(Request request, const crypto::Digest& body_sha256, bool head_only);
  // After a request that could not be read: its reply, if it gets one.
  asio::awaitable<void> refuse(const Parser& parser, bool head_only);

  template <typename Message>
  asio::awaitable<void> write_within(Message& message, std::size_t size);
  asio::awaitable<void> write_rest(const WireReply& reply);
  asio::awaitable<void> write_reply(HttpReply reply, unsigned version, bool head_only);
  asio::awaitable<void> linger();

  tcp::socket socket_;
  Strand strand_;
  std::shared_ptr<Connections::Entry> entry_;
  std::shared_ptr<const ConnectionContext> context_;
  const ServerLimits& limits_;
  beast::flat_buffer buffer_;
  Deadline deadline_;
  std::shared_ptr<asio::steady_timer> turn_timer_;
  boost::system::error_code ec_;
};

asio::awaitable<void> Connection::serve() {
  connections().attach(entry_, socket_);
  // Bodies are read in turns, each read taking what the socket holds without waiting for more.
  socket_.non_blocking(true, ec_);
  while (!ec_ && !closing()) {
    if (buffer_.size() == 0 && !co_await wait_for_request()) {
      break;
    }
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(protocol::kBodyLimit);
    parser.on_chunk_header(limit_chunk_extensions);
    deadline_.cancel_at(Clock::now() + limits_.head_timeout);
    co_await http::async_read_header(socket_, buffer_, parser,
                                     asio::redirect_error(asio::use_awaitable, ec_));
    deadline_.disarm();
    const bool head_only = !ec_ && parser.get().method() == http::verb::head;
    if (const std::uint16_t status = ec_ ? 0 : transfer_coding_refusal(parser); status != 0) {
      // The body cannot be read, so nothing after the head can be told from it.
      co_await write_reply(HttpReply{status, {}, {}}, parser.get().version(), head_only);
      co_await linger();
      break;
    }
    BodyCharge charge(*context_->budget, entry_->source);
    if (!ec_ && !co_await admit_body(parser, charge)) {
      break;
    }
    if (!ec_ && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      // The client waits for this before it sends a large body.
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      co_await write_within(go_on, 0);
    }
    crypto::Sha256 body_digest;
    if (!ec_) {
      co_await read_body(parser, charge, body_digest);
    }
    if (ec_) {
      co_await refuse(parser, head_only);
      break;
    }
    if (!co_await answer(parser.release(), body_digest.finish(), head_only)) {
      break;
    }
  }
  connections().remove(entry_);
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

asio::awaitable<bool> Connection::wait_for_request() {
  connections().set_idle(entry_, true);
  deadline_.cancel_at(Clock::now() + limits_.idle_timeout);
  co_await socket_.async_wait(tcp::socket::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec_));
  deadline_.disarm();
  connections().set_idle(entry_, false);
  co_return !ec_ && !closing();
}

asio::awaitable<bool> Connection::admit_body(Parser& parser, BodyCharge& charge) {
  const auto length = parser.content_length();
  if (!length || parser.chunked() || *length == 0) {
    co_return true;  // a chunked body takes its room as it grows
  }
  BodyBudget& budget = *context_->budget;
  const auto waiter = budget.enqueue(entry_->source, static_cast<std::size_t>(*length), strand_);
  co_await wait_until(*waiter->timer, [&] { return budget.admitted(*waiter); });
  if (!budget.withdraw(waiter)) {
    co_return false;
  }
  charge.add_admitted(static_cast<std::size_t>(*length));
  co_return true;
}

asio::awaitable<void> Connection::wait_until(asio::steady_timer& timer,
                                             const std::function<bool()>& ready) {
  connections().set_waiting(entry_, &timer);
  while (!ready() && !closing()) {
    timer.expires_at(Clock::time_point::max());
    boost::system::error_code woken;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
  connections().set_waiting(entry_, nullptr);
}

asio::awaitable<void> Connection::read_in_turn(
    Clock::time_point due, bool at_hand,
    const std::function<void(boost::system::error_code&)>& read) {
  ReadTurns& turns = *context_->turns;
  for (bool wait = !at_hand;; wait = true) {
    if (wait) {
      deadline_.cancel_at(due);
      co_await socket_.async_wait(tcp::socket::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec_));
      deadline_.disarm();
      if (ec_) {
        co_return;
      }
    }
    // The wait for the turn is the server's, not the peer's: no deadline runs meanwhile.
    const auto waiter = turns.enqueue(entry_->source, turn_timer_);
    co_await wait_until(*turn_timer_, [&] { return turns.granted(*waiter); });
    if (!turns.withdraw(waiter)) {
      ec_ = asio::error::operation_aborted;
      co_return;
    }
    {
      const struct Turn {
        ReadTurns& turns;
        ~Turn() { turns.done(); }
      } turn{turns};
      read(ec_);
    }
    if (ec_ != asio::error::would_block) {
      co_return;
    }
    ec_ = {};
  }
}

// Reads the body into memory that grows as it arrives, within the budget and the minimum rate. A
// body of announced length goes straight from the socket into that memory, as much at a time as
// the socket holds; only a chunked one passes through the read buffer and the parser. `digest`
// takes each piece in the read that brought it, while it is fresh in the cache, so a body of
// megabytes is verified without a pass over it after its last byte.
asio::awaitable<void> Connection::read_body(Parser& parser, BodyCharge& charge,
                                            crypto::Sha256& digest) {
  auto& body = parser.get().body();
  const auto announced = parser.content_length();
  const bool direct = announced && !parser.chunked();
  const std::size_t most = announced ? static_cast<std::size_t>(*announced) : protocol::kBodyLimit;
  std::size_t hashed = 0;
  const auto hash_new_bytes = [&] {
    digest.update(ByteView(body.room.data() + hashed, body.size - hashed));
    hashed = body.size;
  };
  // Room for everything the next read can hand over: an admitted body always has it, a chunked
  // one fails when it would take room that a waiting body needs.
  const std::size_t per_read = direct ? kMostPerRead : kReadBufferSize;
  const auto make_room = [&](boost::system::error_code& ec) {
    if (!charge.reserve(body, std::min(most, body.size + per_read), most)) {
      ec = http::error::buffer_overflow;
      return false;
    }
    return true;
  };
  const auto read_piece = [&](boost::system::error_code& ec) {
    if (!make_room(ec)) {
      return;
    }
    if (direct) {
      const std::size_t n = std::min({most - body.size, body.room_left(), kMostPerRead});
      body.size += socket_.read_some(asio::buffer(body.end(), n), ec);
    } else {
      http::read_some(socket_, buffer_, parser, ec);
    }
    hash_new_bytes();
  };
  if (direct && most > 0 && buffer_.size() > 0) {
    // What came in with the head. An empty body has no memory to copy into: those bytes are the
    // next request's.
    if (!make_room(ec_)) {
      co_return;
    }
    const std::size_t taken = std::min({buffer_.size(), most, body.room_left()});
    std::memcpy(body.end(), buffer_.data().data(), taken);
    body.size += taken;
    buffer_.consume(taken);
  }
  const auto start = Clock::now();
  while (direct ? body.size < most : !parser.is_done()) {
    const auto rate_due = start + limits_.body_grace + at_min_rate(limits_, body.size);
    // A chunked body's bytes already read may hold its next piece.
    co_await read_in_turn(std::min(Clock::now() + limits_.stall_timeout, rate_due),
                          !direct && buffer_.size() > 0, read_piece);
    if (ec_) {
      co_return;
    }
  }
  hash_new_bytes();
}

asio::awaitable<void> Connection::refuse(const Parser& parser, bool head_only) {
  if (parser.is_header_done() || ec_ == http::error::body_limit) {
    // The body was too long or broke off: the bridge's too_large, then close.
    co_await write_reply(error_response(protocol::ErrorKind::too_large), parser.get().version(),
                         head_only);
    co_await linger();
  } else if (ec_ != http::error::end_of_stream && ec_ != asio::error::eof &&
             ec_ != asio::error::connection_reset && ec_ != asio::error::operation_aborted) {
    co_await write_reply(HttpReply{400, {}, {}}, kHttp11, false);
  }
}

asio::awaitable<bool> Connection::answer(Request request, const crypto::Digest& body_sha256,
                                         bool head_only) {
  std::vector<HttpField> fields;
  for (const auto& field : request) {
    fields.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  const unsigned version = request.version();
  const bool keep_alive = request.keep_alive();
  auto api_request =
      make_api_request(std::string(request.method_string()),
                       std::string_view(request.target().data(), request.target().size()), fields,
                       request.body().release());
  api_request.body_sha256 = body_sha256;

  auto work = [context = context_, entry = entry_, fd = socket_.native_handle(), version,
               keep_alive, head_only, request = std::move(api_request)]() mutable {
    auto response = handle_request_blocking(*context->companion, std::move(request));
    auto after_reply = std::move(response.after_reply);
    const bool keep = keep_alive && !context->connections->closing(entry);
    WireReply reply = wire_reply(into_reply(std::move(response)), version, keep, head_only);
    send_now(fd, reply);
    if (after_reply) {
      // A task of its own, so that the connection reads the phone's next request meanwhile.
      context->work->post(entry->source, std::move(after_reply));
    }
    return reply;
  };
  auto in_turn = [work = context_->work, source = entry_->source](WorkQueue::Task task) {
    work->post(source, std::move(task));
  };
  auto reply = co_await run_blocking<WireReply>(std::move(in_turn), std::move(work));
  if (!reply) {
    const bool keep = keep_alive && !closing();
    reply = wire_reply(error_response(protocol::ErrorKind::internal), version, keep, head_only);
  }
  // The next request is not read before this reply has gone: a peer that does not read its
  // replies holds up only itself.
  co_await write_rest(*reply);
  co_return !ec_ && reply->keep_alive;
}

template <typename Message>
asio::awaitable<void> Connection::write_within(Message& message, std::size_t size) {
  deadline_.cancel_at(Clock::now() + limits_.write_timeout + at_min_rate(limits_, size));
  co_await http::async_write(socket_, message, asio::redirect_error(asio::use_awaitable, ec_));
  deadline_.disarm();
}

// Writes what is left of the reply within the write timeout.
asio::awaitable<void> Connection::write_rest(const WireReply& reply) {
  if (reply.sent == reply.bytes.size()) {
    co_return;
  }
  deadline_.cancel_at(Clock::now() + limits_.write_timeout +
                      at_min_rate(limits_, reply.bytes.size()));
  co_await asio::async_write(
      socket_, asio::buffer(reply.bytes.data() + reply.sent, reply.bytes.size() - reply.sent),
      asio::redirect_error(asio::use_awaitable, ec_));
  deadline_.disarm();
}

// A reply of the connection's own, after which it closes.
asio::awaitable<void> Connection::write_reply(HttpReply reply, unsigned version, bool head_only) {
  co_await write_rest(wire_reply(std::move(reply), version, false, head_only));
}

// Closes our side and reads what the phone is still sending for a short while, so that closing
// with unread data does not reset the connection before the phone has read our reply.
asio::awaitable<void> Connection::linger() {
  socket_.shutdown(tcp::socket::shutdown_send, ec_);
  const auto due = Clock::now() + kLingerTime;
  std::vector<char> scratch(kReadBufferSize);
  const auto drop = [&](boost::system::error_code& ec) {
    socket_.read_some(asio::buffer(scratch), ec);
  };
  while (!ec_) {
    co_await read_in_turn(due, false, drop);
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, Strand strand,
                                       std::shared_ptr<Connections::Entry> entry,
                                       std::shared_ptr<const ConnectionContext> context) {
  Connection connection(std::move(socket), std::move(strand), std::move(entry), std::move(context));
  co_await connection.serve();
}

}  // namespace ruskel::server
