#include "core/server/mdns.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include "core/log.h"

namespace ruskel::server {
namespace {

constexpr std::size_t kMaxInstanceBytes = 63;
constexpr auto kUnregisterWait = std::chrono::milliseconds(500);
// How often the host's addresses are compared with the published ones.
constexpr unsigned kAddressWatchMs = 5000;
constexpr int kMaxRenames = 20;
// How long after a failed client a new one is tried.
constexpr unsigned kReconnectMs = 2000;

auto logger() {
  return log::get("ruskel_core::server");
}

// One UTF-8 character: its code point and its bytes. A byte that starts no valid sequence is a
// character of its own (code point U+FFFD) so that nothing is lost or split.
struct Char {
  char32_t code;
  std::string_view bytes;
};

std::vector<Char> decode_utf8(std::string_view text) {
  std::vector<Char> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    char32_t code = b0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, code = b0 & 0x1FU, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, code = b0 & 0x0FU, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, code = b0 & 0x07U, min = 0x10000;
    } else if (b0 >= 0x80) {
      len = 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0U;
      if ((b & 0xC0U) != 0x80U) {
        len = 0;
        break;
      }
      code = (code << 6) | (b & 0x3FU);
    }
    if (len > 1 && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
      len = 0;
    }
    if (len == 0) {
      out.push_back({U'\uFFFD', text.substr(i, 1)});
      ++i;
    } else {
      out.push_back({code, text.substr(i, len)});
      i += len;
    }
  }
  return out;
}

bool is_control(char32_t c) {
  return c <= 31 || (c >= 127 && c <= 159);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// An address of a network interface, as published for the service's host name.
struct LocalAddress {
  AvahiIfIndex interface;
  AvahiAddress address;

  auto key() const {
    return std::tuple(interface, address.proto,
                      std::string_view(reinterpret_cast<const char*>(&address.data),
                                       address.proto == AVAHI_PROTO_INET ? 4U : 16U));
  }
  bool operator==(const LocalAddress& other) const { return key() == other.key(); }
  bool operator<(const LocalAddress& other) const { return key() < other.key(); }
};

// The addresses of the interfaces that can carry multicast DNS, in a stable order.
std::vector<LocalAddress> local_addresses() {
  std::vector<LocalAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return out;
  }
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0 ||
        (ifa->ifa_flags & IFF_LOOPBACK) != 0 || (ifa->ifa_flags & IFF_MULTICAST) == 0) {
      continue;
    }
    LocalAddress entry{};
    entry.interface = static_cast<AvahiIfIndex>(::if_nametoindex(ifa->ifa_name));
    if (ifa->ifa_addr->sa_family == AF_INET) {
      entry.address.proto = AVAHI_PROTO_INET;
      std::memcpy(&entry.address.data.ipv4.address,
                  &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      entry.address.proto = AVAHI_PROTO_INET6;
      std::memcpy(entry.address.data.ipv6.address,
                  &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (entry.interface > 0) {
      out.push_back(entry);
    }
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::string instance_name(std::string_view display_name) {
  std::vector<Char> chars = decode_utf8(display_name);
  std::erase_if(chars, [](const Char& c) { return is_control(c.code); });
  std::size_t bytes = 0;
  for (const auto& c : chars) {
    bytes += c.bytes.size();
  }
  while (bytes > kMaxInstanceBytes) {
    bytes -= chars.back().bytes.size();
    chars.pop_back();
  }
  if (std::all_of(chars.begin(), chars.end(),
                  [](const Char& c) { return is_unicode_space(c.code); })) {
    return "Ruskel";
  }
  std::string out;
  for (const auto& c : chars) {
    out += c.bytes;
  }
  return out;
}

std::string escape_instance(std::string_view instance) {
  std::string out;
  for (char c : instance) {
    if (c == '.' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string mdns_host_name(std::string_view companion_id) {
  std::string label;
  for (char c : companion_id) {
    if (label.size() == 8) {
      break;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      label += c;
    }
  }
  return "ruskel-" + label + ".local.";
}

// The mDNS daemon's client, its event-loop thread and the services registered through it. All
// members below `poll` are touched only with the event loop's lock held (or on its thread).
struct MdnsState::Responder {
  struct Registration {
    std::string full_name;  // as the core named it; the key for withdrawal
    std::string instance;   // may change when the network already has the name
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
    AvahiEntryGroup* group = nullptr;
    int renames = 0;  // alternative names taken after collisions
  };

  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  std::list<Registration> registrations;
  std::vector<LocalAddress> addresses;
  std::deque<std::function<void()>> queue;  // commands for the loop thread, in order
  AvahiTimeout* drain_timeout = nullptr;
  AvahiTimeout* reconnect_timeout = nullptr;
  bool daemon_lost = false;  // advertising stopped with the daemon; logged when it is back

  ~Responder() {
    // The loop thread is stopped before anything it uses goes away.
    if (poll != nullptr) {
      avahi_threaded_poll_stop(poll);
    }
    if (client != nullptr) {
      avahi_client_free(client);  // frees the entry groups; the daemon withdraws them
    }
    if (poll != nullptr) {
      avahi_threaded_poll_free(poll);
    }
  }

  // Made so that it outlives the daemon: when the daemon goes away the client waits for it to
  // come back (and says so through on_client) instead of failing for good.
  static AvahiClient* new_client(Responder* self, int* error) {
    return avahi_client_new(avahi_threaded_poll_get(self->poll), AVAHI_CLIENT_NO_FAIL,
                            &Responder::on_client, self, error);
  }

  // The entry groups lived in the daemon that went away; new ones are made when one runs again.
  void drop_groups() {
    for (auto& r : registrations) {
      if (r.group != nullptr) {
        avahi_entry_group_free(r.group);
        r.group = nullptr;
      }
    }
  }

  // The daemon went away under a client that has not heard yet: as without a daemon, the
  // registration waits, and the client's next running state publishes it.
  static Result<void> refused(int error, Errc code) {
    if (error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DISCONNECTED) {
      return {};
    }
    return fail(code, avahi_strerror(error));
  }

  // Puts a registration's records into its entry group and commits them.
  Result<void> publish(Registration& r) {
    // Without a running daemon (or between two clients) the registration waits: it is
    // published once one runs.
    if (client == nullptr || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) {
      return {};
    }
    if (r.group == nullptr) {
      r.group = avahi_entry_group_new(client, &Responder::on_group, this);
      if (r.group == nullptr) {
        return refused(avahi_client_errno(client), Errc::other);
      }
    } else {
      avahi_entry_group_reset(r.group);
    }
    AvahiStringList* txt = nullptr;
    for (const auto& entry : r.txt) {
      txt = avahi_string_list_add(txt, entry.c_str());
    }
    const int added = avahi_entry_group_add_service_strlst(
        r.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        r.instance.c_str(), "_ruskel._tcp", nullptr, r.host.c_str(), r.port, txt);
    avahi_string_list_free(txt);
    if (added < 0) {
      avahi_entry_group_reset(r.group);
      return refused(added, Errc::invalid_data);
    }
    // The host name is our own, so its address records are too: each interface's addresses on
    // that interface. The daemon already answers the reverse lookups for them.
    for (const auto& a : addresses) {
      std::ignore =
          avahi_entry_group_add_address(r.group, a.interface, AVAHI_PROTO_UNSPEC,
                                        AVAHI_PUBLISH_NO_REVERSE, r.host.c_str(), &a.address);
    }
    const int committed = avahi_entry_group_commit(r.group);
    if (committed < 0) {
      avahi_entry_group_reset(r.group);
      return refused(committed, Errc::other);
    }
    return {};
  }

  void publish_all() {
    for (auto& r : registrations) {
      if (auto published = publish(r); !published) {
        logger()->warn("could not publish {}: {}", r.full_name, published.error().text());
      }
    }
  }

  static void on_client(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Responder*>(userdata);
    if (self->client == nullptr) {
      return;  // the first call comes from inside avahi_client_new
    }
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (std::exchange(self->daemon_lost, false)) {
          logger()->info("mDNS daemon is back; advertising again");
        }
        self->publish_all();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        for (auto& r : self->registrations) {
          if (r.group != nullptr) {
            avahi_entry_group_reset(r.group);
          }
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        // The daemon went away (it restarted, or stopped): the client waits for it.
        logger()->warn("mDNS daemon went away; advertising again once it is back");
        self->daemon_lost = true;
        self->drop_groups();
        break;
      case AVAHI_CLIENT_FAILURE:
        // Beyond what the client recovers from by itself (the bus itself went away, say): a new
        // client, once this callback has returned, starts over.
        logger()->warn("mDNS responder failed: {}", avahi_strerror(avahi_client_errno(c)));
        self->daemon_lost = true;
        self->drop_groups();
        self->schedule_reconnect();
        break;
    }
  }

  void schedule_reconnect() {
    timeval at{};
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    if (reconnect_timeout == nullptr) {
      reconnect_timeout = api->timeout_new(api, avahi_elapse_time(&at, kReconnectMs, 0),
                                           &Responder::reconnect, this);
    } else {
      api->timeout_update(reconnect_timeout, avahi_elapse_time(&at, kReconnectMs, 0));
    }
  }

  static void reconnect(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<Responder*>(userdata);
    avahi_threaded_poll_get(self->poll)->timeout_update(timeout, nullptr);
    avahi_client_free(self->client);
    self->client = nullptr;
    int error = 0;
    self->client = new_client(self, &error);
    if (self->client == nullptr) {
      logger()->warn("mDNS responder unavailable: {}", avahi_strerror(error));
      return self->schedule_reconnect();
    }
    // The first state comes from inside avahi_client_new, before client was set.
    on_client(self->client, avahi_client_get_state(self->client), self);
  }

  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<Responder*>(userdata);
    if (state != AVAHI_ENTRY_GROUP_COLLISION) {
      return;
    }
    // Another device holds the name: take the daemon's alternative ("Name #2") and try again.
    for (auto& r : self->registrations) {
      if (r.group == group) {
        if (++r.renames > kMaxRenames) {
          // Not the name that clashes (our host name may): stop rather than rename for ever.
          logger()->warn("mDNS name conflict for {}; giving up", r.full_name);
          avahi_entry_group_reset(group);
          return;
        }
        char* alternative = avahi_alternative_service_name(r.instance.c_str());
        r.instance = alternative;
        avahi_free(alternative);
        std::ignore = self->publish(r);
      }
    }
  }

  static void on_address_watch(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<Responder*>(userdata);
    auto now = local_addresses();
    if (now != self->addresses) {
      self->addresses = std::move(now);
      self->publish_all();
    }
    timeval next{};
    avahi_threaded_poll_get(self->poll)
        ->timeout_update(timeout, avahi_elapse_time(&next, kAddressWatchMs, 0));
  }

  // Runs fn on the event-loop thread, after every function posted before it.
  void post(std::function<void()> fn) {
    avahi_threaded_poll_lock(poll);
    queue.push_back(std::move(fn));
    timeval now{};
    avahi_threaded_poll_get(poll)->timeout_update(drain_timeout, avahi_elapse_time(&now, 0, 0));
    avahi_threaded_poll_unlock(poll);
  }

  static void drain(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<Responder*>(userdata);
    avahi_threaded_poll_get(self->poll)->timeout_update(timeout, nullptr);  // until next post
    while (!self->queue.empty()) {
      auto fn = std::move(self->queue.front());
      self->queue.pop_front();
      fn();
    }
  }

  // Withdraws the named registration on the loop thread; the future tells when it is gone.
  std::future<void> unregister(const std::string& full_name) {
    auto done = std::make_shared<std::promise<void>>();
    auto answered = done->get_future();
    post([this, full_name, done] {
      for (auto it = registrations.begin(); it != registrations.end(); ++it) {
        if (it->full_name == full_name) {
          if (it->group != nullptr) {
            avahi_entry_group_free(it->group);
          }
          registrations.erase(it);  // the oldest of that name: a newer one may follow it
          break;
        }
      }
      done->set_value();
    });
    return answered;
  }

  void quit() {
    post([this] { avahi_threaded_poll_quit(poll); });
  }
};

MdnsState::MdnsState(std::string companion_id, std::unique_ptr<Responder> responder)
    : companion_id_(std::move(companion_id)), responder_(std::move(responder)) {}

Result<std::unique_ptr<MdnsState>> MdnsState::start(std::string companion_id) {
  auto responder = std::make_unique<Responder>();
  responder->poll = avahi_threaded_poll_new();
  if (responder->poll == nullptr) {
    return fail(Errc::other, "could not create the mDNS event loop");
  }
  int error = 0;
  AvahiClient* client = Responder::new_client(responder.get(), &error);
  if (client == nullptr) {
    return fail(Errc::other, avahi_strerror(error));
  }
  responder->client = client;
  if (avahi_client_get_state(client) == AVAHI_CLIENT_CONNECTING) {
    logger()->warn("mDNS daemon is not running; advertising once it starts");
    responder->daemon_lost = true;
  }
  responder->addresses = local_addresses();
  timeval first{};
  const AvahiPoll* api = avahi_threaded_poll_get(responder->poll);
  api->timeout_new(api, avahi_elapse_time(&first, kAddressWatchMs, 0), &Responder::on_address_watch,
                   responder.get());
  responder->drain_timeout = api->timeout_new(api, nullptr, &Responder::drain, responder.get());
  if (avahi_threaded_poll_start(responder->poll) < 0) {
    return fail_errno(errno, "could not start the mDNS thread");
  }
  return std::unique_ptr<MdnsState>(new MdnsState(std::move(companion_id), std::move(responder)));
}

MdnsState::~MdnsState() {
  shutdown();
  // Stopping the loop and closing the daemon connection may block on the daemon; a thread of
  // its own keeps that off the caller.
  std::thread([responder = std::move(responder_)] {}).detach();
}

void MdnsState::shutdown() {
  if (auto name = std::exchange(registered_, std::nullopt)) {
    std::ignore = responder_->unregister(*name).wait_for(kUnregisterWait);
  }
  responder_->quit();
}

void MdnsState::withdraw() {
  if (auto name = std::exchange(registered_, std::nullopt)) {
    std::ignore = responder_->unregister(*name);
  }
}

Result<void> advertise(MdnsState& state, std::string_view display_name, std::uint16_t port) {
  const std::string instance = instance_name(display_name);
  const std::string full_name = escape_instance(instance) + "." + std::string(kServiceType);
  std::string host = mdns_host_name(state.companion_id_);
  host.pop_back();  // the daemon takes host names without the root's dot

  // Queued behind any withdrawal still pending, so a name withdrawn just before is gone when the
  // new one is registered.
  MdnsState::Responder& responder = *state.responder_;
  std::promise<Result<void>> outcome;
  responder.post([&] {
    auto& r = responder.registrations.emplace_back();
    r.full_name = full_name;
    r.instance = instance;
    r.host = host;
    r.port = port;
    r.txt = {"id=" + state.companion_id_, "v=1"};
    auto published = responder.publish(r);
    if (!published) {
      if (r.group != nullptr) {
        avahi_entry_group_free(r.group);
      }
      responder.registrations.pop_back();
    }
    outcome.set_value(std::move(published));
  });
  auto published = outcome.get_future().get();
  if (!published) {
    return published;
  }
  state.registered_ = full_name;
  return {};
}

}  // namespace ruskel::server
