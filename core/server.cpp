// Asio's coroutine support needs <utility> before it (std::exchange).
#include <utility>

#include "core/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <random>
#include <thread>

#include <malloc.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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
// How long an idle keep-alive connection is kept open.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// How long a request's head may take to arrive once it has begun.
constexpr auto kHeaderTimeout = std::chrono::seconds(30);
constexpr std::size_t kReadBufferSize = 65536;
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
  std::vector<std::thread> workers;
  asio::thread_pool blocking;

  explicit Pools(std::size_t blocking_threads) : blocking(blocking_threads) {}
};

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : pools_(std::make_unique<Pools>(std::max(1U, blocking_threads))) {
  // Request bodies and chunk buffers are megabytes each, made on one thread and freed on another.
  // Served straight from the system, they go back to it when freed; from malloc's per-thread
  // arenas they would stay, and the process would keep several per pool thread.
  ::mallopt(M_MMAP_THRESHOLD, kLargeAllocation);
  const unsigned count = workers != 0 ? workers : std::max(1U, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    pools_->workers.emplace_back([this] { pools_->io.run(); });
  }
}

Runtime::~Runtime() {
  pools_->work.reset();
  pools_->io.stop();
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

using Request = http::request<http::vector_body<std::uint8_t>>;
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

// The open connections of the HTTP task, so that a stop can close the idle ones at once and let
// the busy ones finish their request.
class Connections {
 public:
  // Touched on the connection's strand only, apart from the strand itself.
  struct Entry {
    tcp::socket* socket;
    Strand strand;
    bool idle = false;
    bool gone = false;
  };

  std::shared_ptr<Entry> add(tcp::socket& socket, Strand strand) {
    auto entry = std::make_shared<Entry>(Entry{&socket, std::move(strand)});
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    return entry;
  }
  // On the connection's strand, when it closes.
  void remove(const std::shared_ptr<Entry>& entry) {
    entry->gone = true;
    std::lock_guard lock(mutex_);
    std::erase(entries_, entry);
  }
  bool stopping() const { return stopping_; }

  void stop() {
    stopping_ = true;
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      asio::post(entry->strand, [entry] {
        if (!entry->gone && entry->idle) {
          boost::system::error_code ignored;
          entry->socket->cancel(ignored);
        }
      });
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::atomic<bool> stopping_ = false;
};

asio::awaitable<void> write_reply(tcp::socket& socket, HttpReply reply, unsigned version,
                                  bool keep_alive, boost::system::error_code& ec) {
  Response res;
  try {
    res = to_response(std::move(reply), version, keep_alive);
  } catch (const std::exception&) {
    // A status that cannot carry the body it was given.
    res = to_response(error_response(protocol::ErrorKind::internal), version, keep_alive);
  }
  co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
}

// Ends the socket's pending operations when the timer runs out (unless it is cancelled first).
void cancel_after(asio::steady_timer& timer, asio::steady_timer::duration timeout,
                  tcp::socket& socket) {
  timer.expires_after(timeout);
  timer.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });
}

// Closes our side and reads what the phone is still sending for a short while, so that closing
// with unread data does not reset the connection before the phone has read our reply.
asio::awaitable<void> linger(tcp::socket& socket, Strand strand) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(strand);
  cancel_after(deadline, kLingerTime, socket);
  std::array<char, 65536> scratch{};
  while (!ec) {
    co_await socket.async_read_some(asio::buffer(scratch),
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  deadline.cancel();
}

asio::awaitable<void> serve_connection(tcp::socket socket, Strand strand,
                                       std::shared_ptr<companion::Companion> companion,
                                       asio::thread_pool& blocking,
                                       std::shared_ptr<Connections> connections) {
  const auto registered = connections->add(socket, strand);
  beast::flat_buffer buffer;
  // Reads take as much as the buffer has room for; a fresh buffer would read 512 bytes at a time.
  buffer.reserve(kReadBufferSize);
  asio::steady_timer deadline(strand);
  boost::system::error_code ec;

  while (!connections->stopping()) {
    if (buffer.size() == 0) {
      // Between requests: wait for the next one's first bytes, a stop or the idle timeout.
      registered->idle = true;
      cancel_after(deadline, kIdleTimeout, socket);
      co_await socket.async_wait(tcp::socket::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      deadline.cancel();
      registered->idle = false;
      if (ec || connections->stopping()) {
        break;
      }
    }

    http::request_parser<http::vector_body<std::uint8_t>> parser;
    parser.body_limit(protocol::kBodyLimit);
    cancel_after(deadline, kHeaderTimeout, socket);
    co_await http::async_read_header(socket, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      // The client waits for this before it sends a large body.
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      co_await http::async_write(socket, go_on, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) {
      co_await http::async_read(socket, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      if (parser.is_header_done() || ec == http::error::body_limit) {
        // The body was too long or broke off: the bridge's too_large, then close.
        co_await write_reply(socket, error_response(protocol::ErrorKind::too_large),
                             parser.get().version(), false, ec);
        co_await linger(socket, strand);
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        co_await write_reply(socket, HttpReply{400, {}, {}}, 11, false, ec);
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
                                        fields, std::move(req.body()));

    auto work = [companion, request = std::move(api_request)]() mutable {
      return handle_request_blocking(*companion, std::move(request));
    };
    auto response = co_await run_blocking<protocol::ApiResponse>(blocking, std::move(work));
    HttpReply reply =
        response ? into_reply(std::move(*response)) : error_response(protocol::ErrorKind::internal);
    const bool keep = keep_alive && !connections->stopping();
    co_await write_reply(socket, std::move(reply), version, keep, ec);
    if (ec || !keep) {
      break;
    }
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  connections->remove(registered);
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_reset || ec == asio::error::try_again;
}

asio::awaitable<void> http_task(std::shared_ptr<tcp::acceptor> acceptor,
                                std::shared_ptr<companion::Companion> companion,
                                asio::thread_pool& blocking,
                                std::shared_ptr<ShutdownSignal::Receiver> receiver) {
  auto connections = std::make_shared<Connections>();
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
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(strand,
                   serve_connection(std::move(socket), strand, companion, blocking, connections),
                   asio::detached);
  }
}

asio::awaitable<void> maintenance_task(std::shared_ptr<companion::Companion> companion,
                                       asio::thread_pool& blocking,
                                       std::shared_ptr<ShutdownSignal::Receiver> receiver) {
  auto sweep = [companion] { return companion->sweep_stale_partials(); };
  // The first sweep's count is not logged, and the signal is not looked at meanwhile.
  std::ignore = co_await run_blocking<std::uint64_t>(blocking, sweep);
  auto last_state = companion->current_folder_state();

  // Both timers tick on the monotonic clock; ticks that fell due while the task was busy come
  // one after the other, none skipped.
  using Clock = asio::steady_timer::clock_type;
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
  auto& io = runtime.pools().io;
  auto companion = options.companion;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(options.ip, ec);
  if (ec) {
    return fail(std::make_error_code(std::errc::invalid_argument),
                "not an IP address: " + options.ip);
  }

  const auto last_port =
      companion->with_state([](companion::CompanionState& s) { return s.config.last_port; });
  std::vector<std::uint16_t> candidates{options.port};
  if (last_port && *last_port != options.port) {
    candidates.push_back(*last_port);
  }
  std::optional<tcp::acceptor> acceptor;
  for (const std::uint16_t candidate : candidates) {
    if (candidate == 0) {
      continue;
    }
    auto bound = bind_listener(io, ip, candidate);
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
    auto bound = bind_listener(io, ip, 0);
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

  companion->with_state([&](companion::CompanionState& s) {
    const std::optional<std::uint16_t> remembered =
        port != options.port ? std::optional(port) : std::nullopt;
    if (remembered != s.config.last_port) {
      s.config.last_port = remembered;
      companion->persist_config(s.config);
    }
  });

  auto shutdown = std::make_shared<ShutdownSignal>();
  auto& blocking = runtime.pools().blocking;
  {
    auto strand = asio::make_strand(io);
    auto receiver = std::make_shared<ShutdownSignal::Receiver>(shutdown, strand);
    asio::co_spawn(strand,
                   http_task(std::make_shared<tcp::acceptor>(std::move(*acceptor)), companion,
                             blocking, receiver),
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
