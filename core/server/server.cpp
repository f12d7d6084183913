#include "core/server/server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <random>
#include <thread>

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio.hpp>

#include "core/companion/companion.h"
#include "core/log.h"
#include "core/server/connection.h"
#include "core/server/mdns.h"
#include "core/server/pools.h"

namespace ruskel::server {

namespace {

constexpr auto kSweepPeriod = std::chrono::seconds(21600);
constexpr auto kFolderCheckPeriod = std::chrono::seconds(3);

constexpr int kLargeAllocation = 1 << 20;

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
  for (int i = 0; i < Pools::kConnectionThreads; ++i) {
    pools_->workers.emplace_back([this] { pools_->net.run(); });
  }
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

namespace {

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
                                Runtime::Pools& pools,
                                std::shared_ptr<ShutdownSignal::Receiver> receiver,
                                ServerLimits limits) {
  const auto [max_total, max_per_source] = connection_caps(limits);
  auto connections = std::make_shared<Connections>(max_total, max_per_source);
  // A device runs at most a quarter of the blocking threads while other devices have work.
  auto work = std::make_shared<WorkQueue>(pools.blocking, pools.blocking_threads,
                                          std::max<std::size_t>(pools.blocking_threads / 4, 1));
  auto context = std::make_shared<const ConnectionContext>(ConnectionContext{
      std::move(companion), connections,
      std::make_shared<BodyBudget>(limits.body_budget, limits.body_budget_per_source,
                                   limits.body_budget_for_new_sources),
      std::make_shared<ReadTurns>(pools.net.get_executor()), std::move(work), limits});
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

  // A turn's connections, each registered in the table as it is taken. None is served before the
  // turn's last has met the table: served at once on the other connection thread, a flood's first
  // connections would be answered before the same turn's later ones evicted them, so the flood
  // would hold more than its cap whenever that thread was quick.
  struct Taken {
    tcp::socket socket;
    Strand strand;
    std::shared_ptr<Connections::Entry> entry;
  };
  std::vector<Taken> turn;
  turn.reserve(limits.accepted_per_turn);
  const auto take = [&connections, &turn](tcp::socket socket, const Strand& strand) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) {
      return;  // already gone
    }
    auto registered = connections->admit(strand, peer.address());
    socket.set_option(tcp::no_delay(true), ec);
    turn.push_back({std::move(socket), strand, std::move(registered)});
  };
  boost::system::error_code ec;
  acceptor->non_blocking(true, ec);
  for (;;) {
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
    take(std::move(socket), strand);
    // What else the listener holds, up to a turn's most: taken one a turn of the busy connection
    // threads, a device's flood would keep another device's connection queued behind it for
    // seconds, out of reach of the table that is fair to each device; taken thousands at once,
    // their start would queue ahead of a phone's request on those threads. An error here is met
    // by the next wait.
    for (std::size_t taken = 1; taken < limits.accepted_per_turn; ++taken) {
      auto next_strand = asio::make_strand(io);
      tcp::socket next = acceptor->accept(next_strand, ec);
      if (ec) {
        break;
      }
      take(std::move(next), next_strand);
    }
    // An evicted one ends at its first look at the table, unread.
    for (auto& [taken_socket, taken_strand, entry] : turn) {
      asio::co_spawn(
          taken_strand,
          serve_connection(std::move(taken_socket), taken_strand, std::move(entry), context),
          asio::detached);
    }
    turn.clear();
  }
}

// The maintenance task's work is no device's: it goes to the blocking pool directly.
auto to_pool(asio::thread_pool& pool) {
  return [&pool](WorkQueue::Task task) { asio::post(pool, std::move(task)); };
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
  std::ignore = co_await run_blocking<std::uint64_t>(to_pool(blocking), sweep);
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
      const auto removed = co_await run_blocking<std::uint64_t>(to_pool(blocking), sweep);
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
    asio::co_spawn(strand,
                   http_task(std::make_shared<tcp::acceptor>(std::move(*acceptor)), companion,
                             runtime.pools(), receiver, options.limits),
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
