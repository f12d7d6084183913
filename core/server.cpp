// Asio's coroutine support needs <utility> before it (std::exchange).
#include <utility>

#include "core/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <random>
#include <thread>

#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/buffer_pool.h"
#include "core/companion.h"
#include "core/log.h"
#include "core/server_mdns.h"

namespace ruskel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr auto kSweepPeriod = std::chrono::seconds(21600);
constexpr auto kFolderCheckPeriod = std::chrono::seconds(3);

// A head may not exceed this, nor a chunked body's size line its extensions; the read buffer's
// fixed size bounds anything else that must be buffered before it can be parsed.
constexpr std::uint32_t kHeaderLimit = 16384;
constexpr std::size_t kChunkExtensionLimit = 1024;
constexpr std::size_t kReadBufferSize = 65536;
// How often a body waiting for room in the budget looks again.
constexpr auto kBudgetPoll = std::chrono::milliseconds(10);
// The most one read of a body takes before the connection's thread turns to the others: the phones'
// connections share one thread, and a socket holding megabytes would keep a paired phone waiting.
constexpr std::size_t kMostPerRead = 256 * 1024;
constexpr int kLargeAllocation = 1 << 20;
// How long the rest of a refused body is read and dropped before the connection closes.
constexpr auto kLingerTime = std::chrono::seconds(2);

auto logger() {
  return log::get("ruskel_core::server");
}

std::error_code to_std(const boost::system::error_code& ec) {
  return {ec.value(), std::system_category()};
}

}  // namespace

// The stop order for the long-running tasks: a version counter with one sender. Each receiver
// remembers the version it has seen, so a signal sent while its task was busy is seen at the
// task's next wait. Dropping the sender counts as a signal too.
class ShutdownSignal {
 public:
  // A task's side: a timer of the task's, which the signal cancels to wake the task.
  class Receiver {
   public:
    Receiver(std::shared_ptr<ShutdownSignal> signal, Strand strand)
        : signal_(std::move(signal)),
          timer_(std::make_shared<asio::steady_timer>(strand)),
          strand_(std::move(strand)) {
      std::lock_guard lock(signal_->mutex_);
      seen_ = signal_->version_;
      signal_->receivers_.push_back(this);
    }
    ~Receiver() {
      std::lock_guard lock(signal_->mutex_);
      std::erase(signal_->receivers_, this);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Whether a signal came (or the sender went) since the last look. Call on the task's strand
    // right before waiting on timer(), so a signal in between cancels that wait.
    bool signalled() {
      std::lock_guard lock(signal_->mutex_);
      const bool changed = signal_->version_ != seen_ || signal_->closed_;
      seen_ = signal_->version_;
      return changed;
    }
    asio::steady_timer& timer() { return *timer_; }

   private:
    friend class ShutdownSignal;
    void wake() {
      asio::post(strand_, [timer = timer_] { timer->cancel(); });
    }

    std::shared_ptr<ShutdownSignal> signal_;
    std::shared_ptr<asio::steady_timer> timer_;
    Strand strand_;
    std::uint64_t seen_ = 0;
  };

  void send() { change(false); }
  void close() { change(true); }

 private:
  void change(bool close_sender) {
    std::lock_guard lock(mutex_);
    if (receivers_.empty()) {
      return;  // no task left to tell
    }
    ++version_;
    closed_ = closed_ || close_sender;
    for (Receiver* r : receivers_) {
      r->wake();
    }
  }

  std::mutex mutex_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<Receiver*> receivers_;
};

struct Runtime::Pools {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // The phones' connections, on a thread of their own: they only move bytes (their protocol work
  // runs on the blocking pool), and with one thread each step of a request goes on where the
  // previous one ended instead of waking another thread for it.
  asio::io_context net{1};
  asio::executor_work_guard<asio::io_context::executor_type> net_work{net.get_executor()};
  std::vector<std::thread> workers;
  asio::thread_pool blocking;

  explicit Pools(std::size_t blocking_threads) : blocking(blocking_threads) {}
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : pools_(std::make_unique<Pools>(std::max(1U, blocking_threads))) {
  // Request bodies and chunk buffers are megabytes each, made on one thread and freed on another.
  // The body pool reuses a few; the rest are served straight from the system and go back to it
  // when freed, where malloc's per-thread arenas would keep several per pool thread.
  ::mallopt(M_MMAP_THRESHOLD, kLargeAllocation);
  const unsigned count = workers != 0 ? workers : std::max(1U, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    pools_->workers.emplace_back([this] { pools_->io.run(); });
  }
  pools_->workers.emplace_back([this] { pools_->net.run(); });
}

Runtime::~Runtime() {
  pools_->work.reset();
  pools_->net_work.reset();
  pools_->io.stop();
  pools_->net.stop();
  for (auto& t : pools_->workers) {
    t.join();
  }
  pools_->blocking.stop();
  pools_->blocking.join();
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(pools_->io, std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> task) {
  asio::post(pools_->blocking, std::move(task));
}

namespace {

// Runs fn on the blocking pool and resumes the waiting coroutine on its own executor with fn's
// result, or with nothing when fn ended abnormally.
// Not a coroutine itself: g++ 12 mishandles lambdas moved into coroutine parameters.
template <typename R, typename F>
asio::awaitable<std::optional<R>> run_blocking(asio::thread_pool& pool, F fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      [&pool, fn = std::move(fn)](auto handler) mutable {
        asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
          std::optional<R> result;
          try {
            result.emplace(fn());
          } catch (...) {
            result.reset();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

// A request body held in memory that grows as its bytes arrive: the connection reserves room for
// each read within the body budget, never the announced length up front. `room` is memory the
// body may grow into without a zero fill: pooled buffers come whole, so only memory that is new to
// the process is ever zeroed, and that once.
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
using Clock = std::chrono::steady_clock;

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

// The memory that request bodies in flight hold, in total and per source address.
class BodyBudget {
 public:
  BodyBudget(std::size_t total, std::size_t per_source)
      : limit_(total), per_source_limit_(per_source) {}

  bool try_charge(const asio::ip::address& source, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    auto& mine = per_source_[source];
    if (total_ + bytes > limit_ || mine + bytes > per_source_limit_) {
      if (mine == 0) {
        per_source_.erase(source);
      }
      return false;
    }
    total_ += bytes;
    mine += bytes;
    return true;
  }
  void release(const asio::ip::address& source, std::size_t bytes) {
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
  }

 private:
  const std::size_t limit_;
  const std::size_t per_source_limit_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<asio::ip::address, std::size_t> per_source_;
};

// What one request's body holds of the budget; given back when the request is done.
class BodyCharge {
 public:
  BodyCharge(BodyBudget& budget, asio::ip::address source)
      : budget_(budget), source_(std::move(source)) {}
  ~BodyCharge() { budget_.release(source_, bytes_); }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // Makes the body's room at least `wanted` bytes (growing it geometrically, never past `most`);
  // false when the budget has no room for that now. Small bodies are made to measure: a pooled
  // buffer would cost more to hand back than a small one costs to make.
  bool reserve(ReceivedBody& body, std::size_t wanted, std::size_t most) {
    Bytes& room = body.room;
    if (room.size() >= wanted) {
      return true;
    }
    if (room.capacity() == 0 && most > kReadBufferSize) {
      Bytes kept = body_buffers().take();
      if (budget_.try_charge(source_, kept.capacity())) {
        bytes_ += kept.capacity();
        room = std::move(kept);
        if (room.size() >= wanted) {
          return true;
        }
      } else {
        body_buffers().give_back(std::move(kept));
      }
    }
    const std::size_t target = std::min(most, std::max(wanted, 2 * room.capacity()));
    const std::size_t growth = target - room.capacity();
    if (!budget_.try_charge(source_, growth)) {
      return false;
    }
    bytes_ += growth;
    room.resize(body.size);  // only the body's bytes move to the larger memory
    room.reserve(target);
    room.resize(target);
    return true;
  }

 private:
  BodyBudget& budget_;
  asio::ip::address source_;
  std::size_t bytes_ = 0;
};

// The open connections of the HTTP task: capped in total and per source address, so that a stop
// can close the idle ones at once and let the busy ones finish their request, and so that a full
// server makes room by closing the connection that has been idle longest.
class Connections : public std::enable_shared_from_this<Connections> {
 public:
  // The idle and evicted flags change under the registry's lock; the socket is touched only on
  // the connection's strand.
  struct Entry {
    Strand strand;
    asio::ip::address source;
    int fd;  // for a look at unread bytes; closed only once the entry is gone
    tcp::socket* socket = nullptr;  // set once the connection's task runs
    bool idle = true;
    Clock::time_point idle_since = Clock::now();
    bool evicted = false;
    bool gone = false;
  };

  Connections(std::size_t max_total, std::size_t max_per_source)
      : max_total_(max_total), max_per_source_(max_per_source) {}

  // Registers a new connection, first closing the oldest idle one when a cap is reached; nothing
  // when no connection can make room.
  std::shared_ptr<Entry> admit(Strand strand, const asio::ip::address& source, int fd) {
    std::lock_guard lock(mutex_);
    const bool source_full = per_source_[source] >= max_per_source_;
    if (source_full || entries_.size() >= max_total_) {
      std::shared_ptr<Entry> oldest;
      for (const auto& entry : entries_) {
        if (entry->idle && !entry->evicted && (!source_full || entry->source == source) &&
            (!oldest || entry->idle_since < oldest->idle_since) && !has_unread_bytes(*entry)) {
          oldest = entry;
        }
      }
      if (!oldest) {
        if (per_source_[source] == 0) {
          per_source_.erase(source);
        }
        return nullptr;
      }
      oldest->evicted = true;
      close_if_idle(oldest);
    }
    auto entry = std::make_shared<Entry>(Entry{std::move(strand), source, fd});
    entries_.push_back(entry);
    ++per_source_[source];
    return entry;
  }

  // On the connection's strand, before its first wait.
  void attach(const std::shared_ptr<Entry>& entry, tcp::socket& socket) {
    std::lock_guard lock(mutex_);
    entry->socket = &socket;
  }

  // On the connection's strand, before its socket closes.
  void remove(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    entry->gone = true;
    std::erase(entries_, entry);
    if (--per_source_[entry->source] == 0) {
      per_source_.erase(entry->source);
    }
  }

  void set_idle(const std::shared_ptr<Entry>& entry, bool idle) {
    std::lock_guard lock(mutex_);
    entry->idle = idle;
    entry->idle_since = Clock::now();
  }

  // Whether the connection should end instead of serving another request.
  bool closing(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex_);
    return stopping_ || entry->evicted;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& entry : entries_) {
      close_if_idle(entry);
    }
  }

 private:
  // Wakes the connection's wait for its next request; a connection busy by then ends after it.
  void close_if_idle(const std::shared_ptr<Entry>& entry) {
    asio::post(entry->strand, [self = shared_from_this(), entry] {
      std::lock_guard lock(self->mutex_);
      if (!entry->gone && entry->idle && entry->socket != nullptr) {
        boost::system::error_code ignored;
        entry->socket->cancel(ignored);
      }
    });
  }

  // A connection whose coroutine has not yet looked at the request it was sent is not idle.
  static bool has_unread_bytes(const Entry& entry) {
    int unread = 0;
    return ::ioctl(entry.fd, FIONREAD, &unread) == 0 && unread > 0;
  }

  const std::size_t max_total_;
  const std::size_t max_per_source_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::map<asio::ip::address, std::size_t> per_source_;
  bool stopping_ = false;
};

// Ends a socket's pending operations at a deadline unless disarmed first. A wake-up already
// queued when the deadline is disarmed or set again finds a later expiry and does nothing; one
// that runs after its owner has gone finds no socket. The timer and the owner share the strand.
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

// How long `bytes` take at the slowest rate a peer may send or read at.
std::chrono::milliseconds at_min_rate(const ServerLimits& limits, std::size_t bytes) {
  return std::chrono::milliseconds(bytes * 1000 / limits.min_body_rate);
}

template <typename Message>
asio::awaitable<void> write_within(tcp::socket& socket, Message& message, Deadline& deadline,
                                   const ServerLimits& limits, std::size_t size,
                                   boost::system::error_code& ec) {
  deadline.cancel_at(Clock::now() + limits.write_timeout + at_min_rate(limits, size));
  co_await http::async_write(socket, message, asio::redirect_error(asio::use_awaitable, ec));
  deadline.disarm();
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
// reply, so that the phone has it without waiting for the connection's thread to wake; the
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

// Writes what is left of the reply within the write timeout.
asio::awaitable<void> write_rest(tcp::socket& socket, Deadline& deadline,
                                 const ServerLimits& limits, const WireReply& reply,
                                 boost::system::error_code& ec) {
  if (reply.sent == reply.bytes.size()) {
    co_return;
  }
  deadline.cancel_at(Clock::now() + limits.write_timeout + at_min_rate(limits, reply.bytes.size()));
  co_await asio::async_write(
      socket, asio::buffer(reply.bytes.data() + reply.sent, reply.bytes.size() - reply.sent),
      asio::redirect_error(asio::use_awaitable, ec));
  deadline.disarm();
}

asio::awaitable<void> write_reply(tcp::socket& socket, Deadline& deadline,
                                  const ServerLimits& limits, HttpReply reply, unsigned version,
                                  bool keep_alive, bool head_only, boost::system::error_code& ec) {
  co_await write_rest(socket, deadline, limits,
                      wire_reply(std::move(reply), version, keep_alive, head_only), ec);
}

// Closes our side and reads what the phone is still sending for a short while, so that closing
// with unread data does not reset the connection before the phone has read our reply.
asio::awaitable<void> linger(tcp::socket& socket, Strand strand) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  Deadline deadline(strand, socket);
  deadline.cancel_at(Clock::now() + kLingerTime);
  std::array<char, 65536> scratch{};
  while (!ec) {
    co_await socket.async_read_some(asio::buffer(scratch),
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  deadline.disarm();
}

// How reading a request's body ended.
enum class BodyRead { complete, failed, no_room };

// Reads the body into memory that grows as it arrives, within the budget and the minimum rate. A
// body of announced length goes straight from the socket into that memory, as much at a time as
// the socket holds; only a chunked one passes through the read buffer and the parser. `digest`
// takes each piece while it is fresh in the cache and the socket fills with the next, so a body of
// megabytes is verified without a pass over it after its last byte.
asio::awaitable<BodyRead> read_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                    http::request_parser<AppendBody>& parser, BodyCharge& charge,
                                    crypto::Sha256& digest, Deadline& deadline,
                                    const ServerLimits& limits, Strand strand,
                                    boost::system::error_code& ec) {
  auto& body = parser.get().body();
  const auto announced = parser.content_length();
  const bool direct = announced && !parser.chunked();
  const std::size_t most = announced ? static_cast<std::size_t>(*announced) : protocol::kBodyLimit;
  std::size_t hashed = 0;
  const auto hash_new_bytes = [&] {
    digest.update(ByteView(body.room.data() + hashed, body.size - hashed));
    hashed = body.size;
  };
  auto start = Clock::now();
  while (direct ? body.size < most : !parser.is_done()) {
    hash_new_bytes();
    // Room for everything the next read can hand over; time spent waiting for it is not the
    // peer's and is left out of its rate.
    const std::size_t wanted = std::min(most, body.size + kReadBufferSize);
    const auto wait_start = Clock::now();
    while (!charge.reserve(body, wanted, most)) {
      if (Clock::now() - wait_start > limits.budget_wait) {
        co_return BodyRead::no_room;
      }
      asio::steady_timer pause(strand, kBudgetPoll);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    start += Clock::now() - wait_start;
    if (direct && buffer.size() > 0) {
      // What came in with the head.
      const std::size_t taken = std::min({buffer.size(), most - body.size, body.room_left()});
      std::memcpy(body.end(), buffer.data().data(), taken);
      body.size += taken;
      buffer.consume(taken);
      continue;
    }
    const auto rate_due = start + limits.body_grace + at_min_rate(limits, body.size);
    deadline.cancel_at(std::min(Clock::now() + limits.stall_timeout, rate_due));
    if (direct) {
      const std::size_t n = std::min({most - body.size, body.room_left(), kMostPerRead});
      const std::size_t got = co_await socket.async_read_some(
          asio::buffer(body.end(), n), asio::redirect_error(asio::use_awaitable, ec));
      body.size += got;
    } else {
      co_await http::async_read_some(socket, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    }
    deadline.disarm();
    if (ec) {
      co_return BodyRead::failed;
    }
  }
  hash_new_bytes();
  co_return BodyRead::complete;
}

asio::awaitable<void> serve_connection(tcp::socket socket, Strand strand,
                                       std::shared_ptr<companion::Companion> companion,
                                       asio::thread_pool& blocking,
                                       std::shared_ptr<Connections> connections,
                                       std::shared_ptr<Connections::Entry> registered,
                                       std::shared_ptr<BodyBudget> budget,
                                       std::shared_ptr<const ServerLimits> shared_limits) {
  const ServerLimits& limits = *shared_limits;
  connections->attach(registered, socket);
  auto limit_chunk_extensions = [](std::uint64_t /*size*/, beast::string_view extensions,
                                   boost::system::error_code& chunk_ec) {
    if (extensions.size() > kChunkExtensionLimit) {
      chunk_ec = http::error::bad_chunk_extension;
    }
  };
  // Fixed size: a head or a chunk-size line that does not fit is refused, not buffered on.
  beast::flat_buffer buffer(kReadBufferSize);
  // Reads take as much as the buffer has room for; a fresh buffer would read 512 bytes at a time.
  buffer.reserve(kReadBufferSize);
  Deadline deadline(strand, socket);
  boost::system::error_code ec;

  while (!connections->closing(registered)) {
    if (buffer.size() == 0) {
      // Between requests: wait for the next one's first bytes, a stop, an eviction or the idle
      // timeout.
      connections->set_idle(registered, true);
      deadline.cancel_at(Clock::now() + limits.idle_timeout);
      co_await socket.async_wait(tcp::socket::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      deadline.disarm();
      connections->set_idle(registered, false);
      if (ec || connections->closing(registered)) {
        break;
      }
    }

    http::request_parser<AppendBody> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(protocol::kBodyLimit);
    parser.on_chunk_header(limit_chunk_extensions);
    deadline.cancel_at(Clock::now() + limits.head_timeout);
    co_await http::async_read_header(socket, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    deadline.disarm();
    const bool head_only = !ec && parser.get().method() == http::verb::head;
    if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      // The client waits for this before it sends a large body.
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      co_await write_within(socket, go_on, deadline, limits, 0, ec);
    }
    BodyCharge charge(*budget, registered->source);
    crypto::Sha256 body_digest;
    BodyRead body_read = BodyRead::complete;
    if (!ec) {
      body_read = co_await read_body(socket, buffer, parser, charge, body_digest, deadline, limits,
                                     strand, ec);
    }
    if (body_read == BodyRead::no_room) {
      HttpReply busy = error_response(protocol::ErrorKind::internal);
      busy.status = 503;
      co_await write_reply(socket, deadline, limits, std::move(busy), parser.get().version(), false,
                           head_only, ec);
      co_await linger(socket, strand);
      break;
    }
    if (ec) {
      if (parser.is_header_done() || ec == http::error::body_limit) {
        // The body was too long or broke off: the bridge's too_large, then close.
        co_await write_reply(socket, deadline, limits,
                             error_response(protocol::ErrorKind::too_large), parser.get().version(),
                             false, head_only, ec);
        co_await linger(socket, strand);
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        co_await write_reply(socket, deadline, limits, HttpReply{400, {}, {}}, 11, false, false,
                             ec);
      }
      break;
    }

    Request req = parser.release();
    std::vector<HttpField> fields;
    for (const auto& field : req) {
      fields.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    auto api_request = make_api_request(std::string(req.method_string()),
                                        std::string_view(req.target().data(), req.target().size()),
                                        fields, req.body().release());
    api_request.body_sha256 = body_digest.finish();

    auto work = [companion, connections, registered, &blocking, fd = socket.native_handle(),
                 version, keep_alive, head_only, request = std::move(api_request)]() mutable {
      auto response = handle_request_blocking(*companion, std::move(request));
      auto after_reply = std::move(response.after_reply);
      const bool keep = keep_alive && !connections->closing(registered);
      WireReply reply = wire_reply(into_reply(std::move(response)), version, keep, head_only);
      send_now(fd, reply);
      if (after_reply) {
        // A task of its own, so that the connection reads the phone's next request meanwhile.
        asio::post(blocking, std::move(after_reply));
      }
      return reply;
    };
    auto reply = co_await run_blocking<WireReply>(blocking, std::move(work));
    if (!reply) {
      const bool keep = keep_alive && !connections->closing(registered);
      reply = wire_reply(error_response(protocol::ErrorKind::internal), version, keep, head_only);
    }
    co_await write_rest(socket, deadline, limits, *reply, ec);
    if (ec || !reply->keep_alive) {
      break;
    }
  }
  connections->remove(registered);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_reset || ec == asio::error::try_again;
}

// The connection caps within the process's descriptor limit: at most half of it in total, and a
// source address at most a quarter of that, so a flood from one device leaves room for the others.
std::pair<std::size_t, std::size_t> connection_caps(const ServerLimits& limits) {
  rlimit limit{};
  std::size_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    descriptors = static_cast<std::size_t>(limit.rlim_cur);
  }
  const std::size_t total =
      std::min(std::max<std::size_t>(descriptors / 2, 16), limits.max_connections);
  return {total, std::min(std::max<std::size_t>(total / 4, 1), limits.max_connections_per_source)};
}

asio::awaitable<void> http_task(std::shared_ptr<tcp::acceptor> acceptor,
                                std::shared_ptr<companion::Companion> companion,
                                asio::thread_pool& blocking,
                                std::shared_ptr<ShutdownSignal::Receiver> receiver,
                                std::shared_ptr<const ServerLimits> limits) {
  const auto [max_total, max_per_source] = connection_caps(*limits);
  auto connections = std::make_shared<Connections>(max_total, max_per_source);
  auto budget = std::make_shared<BodyBudget>(limits->body_budget, limits->body_budget_per_source);
  auto& io = static_cast<asio::io_context&>(acceptor->get_executor().context());

  // The stop: close the listener, close idle connections, let busy ones finish.
  asio::co_spawn(
      receiver->timer().get_executor(),
      [acceptor, receiver, connections]() -> asio::awaitable<void> {
        while (!receiver->signalled()) {
          receiver->timer().expires_at(asio::steady_timer::time_point::max());
          boost::system::error_code ignored;
          co_await receiver->timer().async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        boost::system::error_code ignored;
        acceptor->close(ignored);
        connections->stop();
      },
      asio::detached);

  for (;;) {
    boost::system::error_code ec;
    auto strand = asio::make_strand(io);
    tcp::socket socket =
        co_await acceptor->async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
      co_return;  // stopped
    }
    if (ec && transient_accept_error(ec)) {
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (ec) {
      logger()->error("HTTP server stopped: {}", ec.message());
      co_return;
    }
    const auto peer = socket.remote_endpoint(ec);
    if (ec) {
      continue;  // already gone
    }
    auto registered = connections->admit(strand, peer.address(), socket.native_handle());
    if (!registered) {
      continue;  // full of busy connections: this one is closed unserved
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(strand,
                   serve_connection(std::move(socket), strand, companion, blocking, connections,
                                    std::move(registered), budget, limits),
                   asio::detached);
  }
}

asio::awaitable<void> maintenance_task(std::shared_ptr<companion::Companion> companion,
                                       asio::thread_pool& blocking,
                                       std::shared_ptr<ShutdownSignal::Receiver> receiver) {
  auto sweep = [companion] { return companion->sweep_stale_partials(); };
  auto retry_keys = [companion] {
    try {
      (void)companion->retry_waiting_phones();
    } catch (const std::exception& e) {
      logger()->error("reading waiting phones' keys failed: {}", e.what());
    }
  };
  // The first sweep's count is not logged, and the signal is not looked at meanwhile.
  std::ignore = co_await run_blocking<std::uint64_t>(blocking, sweep);
  auto last_state = companion->current_folder_state();

  // Both timers tick on the monotonic clock; ticks that fell due while the task was busy come
  // one after the other, none skipped.
  auto next_sweep = Clock::now() + kSweepPeriod;
  auto next_folder_check = Clock::now();
  std::minstd_rand coin(std::random_device{}());

  while (!receiver->signalled()) {
    const auto now = Clock::now();
    const bool sweep_due = now >= next_sweep;
    const bool check_due = now >= next_folder_check;
    if (!sweep_due && !check_due) {
      receiver->timer().expires_at(std::min(next_sweep, next_folder_check));
      boost::system::error_code ignored;
      co_await receiver->timer().async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    // Neither has priority when both are due.
    if (sweep_due && (!check_due || (coin() & 1U) != 0)) {
      next_sweep += kSweepPeriod;
      const auto removed = co_await run_blocking<std::uint64_t>(blocking, sweep);
      if (removed && *removed > 0) {
        logger()->info("removed {} stale partial transfer(s)", *removed);
      }
    } else {
      next_folder_check += kFolderCheckPeriod;
      // Keys that a locked store kept from phones are read off the phones' requests, and not
      // waited for: the reading may wait for the person to answer an unlock prompt.
      asio::post(blocking, retry_keys);
      const auto state = companion->current_folder_state();
      if (state != last_state) {
        last_state = state;
        try {
          companion->emit({companion::StatusChanged{}});
        } catch (const std::exception& e) {
          // A listener that breaks ends only this delivery, not the watch.
          logger()->error("status event failed: {}", e.what());
        }
      }
    }
  }
}

// Every connection is a descriptor; the soft limit (often 1024) is raised to the hard one so the
// connection caps, derived from it, leave the process room.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      logger()->warn("could not raise the descriptor limit: {}", std::strerror(errno));
    }
  }
}

// Binds one candidate port with address reuse on.
Result<tcp::acceptor> bind_listener(asio::io_context& io, const asio::ip::address& ip,
                                    std::uint16_t port) {
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(ip, port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return fail(to_std(ec), ec.message());
  }
  return acceptor;
}

}  // namespace

ServerHandle::ServerHandle(std::unique_ptr<MdnsState> mdns,
                           std::shared_ptr<companion::Companion> companion,
                           std::shared_ptr<ShutdownSignal> shutdown, std::uint16_t port,
                           ServerOptions options)
    : mdns_(std::move(mdns)),
      companion_(std::move(companion)),
      shutdown_(std::move(shutdown)),
      port_(port),
      options_(std::move(options)) {
  options_.companion.reset();
}

ServerHandle::~ServerHandle() {
  shutdown_->close();
}

bool ServerHandle::advertising() {
  std::lock_guard lock(mdns_mutex_);
  return mdns_ != nullptr;
}

void ServerHandle::readvertise(const std::string& display_name) {
  std::lock_guard lock(mdns_mutex_);
  if (!mdns_) {
    return;
  }
  mdns_->withdraw();
  if (auto advertised = advertise(*mdns_, display_name, port_); !advertised) {
    logger()->warn("could not re-advertise after rename: {}", advertised.error().text());
  }
}

void ServerHandle::stop() {
  shutdown_->send();
  std::lock_guard lock(mdns_mutex_);
  if (auto state = std::move(mdns_)) {
    state->shutdown();
  }
}

Result<std::shared_ptr<ServerHandle>> start(Runtime& runtime, ServerOptions options) {
  raise_descriptor_limit();
  auto& io = runtime.pools().io;
  auto& net = runtime.pools().net;
  auto companion = options.companion;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(options.ip, ec);
  if (ec) {
    return fail(std::make_error_code(std::errc::invalid_argument),
                "not an IP address: " + options.ip);
  }

  const auto last_port = companion->last_port();
  std::vector<std::uint16_t> candidates{options.port};
  if (last_port && *last_port != options.port) {
    candidates.push_back(*last_port);
  }
  std::optional<tcp::acceptor> acceptor;
  for (const std::uint16_t candidate : candidates) {
    if (candidate == 0) {
      continue;
    }
    auto bound = bind_listener(net, ip, candidate);
    if (bound) {
      acceptor.emplace(std::move(*bound));
      break;
    }
    if (bound.error().code != std::errc::address_in_use) {
      return fail(bound.error());
    }
    logger()->warn("port {} is busy, trying another", candidate);
  }
  if (!acceptor) {
    auto bound = bind_listener(net, ip, 0);
    if (!bound) {
      return fail(bound.error());
    }
    acceptor.emplace(std::move(*bound));
  }
  const auto local = acceptor->local_endpoint(ec);
  if (ec) {
    return fail(to_std(ec), ec.message());
  }
  const std::uint16_t port = local.port();

  companion->set_last_port(port != options.port ? std::optional(port) : std::nullopt);

  auto shutdown = std::make_shared<ShutdownSignal>();
  auto& blocking = runtime.pools().blocking;
  {
    auto strand = asio::make_strand(net);
    auto receiver = std::make_shared<ShutdownSignal::Receiver>(shutdown, strand);
    asio::co_spawn(
        strand,
        http_task(std::make_shared<tcp::acceptor>(std::move(*acceptor)), companion, blocking,
                  receiver, std::make_shared<const ServerLimits>(options.limits)),
        asio::detached);
  }

  std::unique_ptr<MdnsState> mdns;
  if (options.advertise) {
    const std::string name = companion->display_name();
    auto started = MdnsState::start(companion->companion_id());
    if (!started) {
      logger()->warn("mDNS advertising unavailable: {}", started.error().text());
    } else if (auto advertised = advertise(**started, name, port); !advertised) {
      started->reset();
      logger()->warn("mDNS advertising unavailable: {}", advertised.error().text());
    } else {
      mdns = std::move(*started);
    }
  }

  auto handle = std::make_shared<ServerHandle>(std::move(mdns), companion, shutdown, port,
                                               std::move(options));
  {
    auto strand = asio::make_strand(io);
    auto receiver = std::make_shared<ShutdownSignal::Receiver>(shutdown, strand);
    asio::co_spawn(strand, maintenance_task(companion, blocking, receiver), asio::detached);
  }
  return handle;
}

}  // namespace ruskel::server
