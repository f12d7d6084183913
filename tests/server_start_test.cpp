/*
 * Tests how the server picks its port on start: the wanted port first, then a remembered last
 * port, then any free port, with a warning for each busy candidate. PortHolder makes a port free
 * or busy by holding a loopback listener. StartTest reads the engine's remembered port and the
 * inode of config.json to see what was kept and saved. Other tests check that a different bind
 * error ends the start, and that an unreachable mDNS daemon only turns advertising off.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "tests/server_fixture.h"
#include "tests/support/log_capture.h"

namespace ruskel::server::testing {
namespace {

// A listening socket on 127.0.0.1 that keeps its port busy while it lives.
class PortHolder {
 public:
  // No port is set in addr, so bind takes one the kernel picks; getsockname then reads which port
  // that was.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  std::uint16_t port() const { return port_; }
  // Closing lets the code under test bind this port; fd_ becomes -1 so the destructor does not
  // close it a second time.
  void release() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

enum class Port { free, busy, zero, none, same_as_wanted };
enum class Bound { wanted, last, other };

class StartTest : public ServerTest {
 protected:
  std::optional<std::uint16_t> last_port() { return engine_->last_port(); }
  // A rewrite of config.json shows as a change of its inode, since a file replaced by a rename
  // gets a new one. If stat fails, st stays zeroed and 0 is returned.
  ino_t config_inode() {
    struct stat st {};
    ::stat((dir_ / "data" / "config.json").c_str(), &st);
    return st.st_ino;
  }
};

TEST_F(StartTest, PortFallbackAndTheRememberedPort) {
  struct Case {
    const char* name;
    Port wanted;
    Port last;
    Bound bound;
    std::size_t warnings;  // "port … is busy" records, in candidate order
    bool saved;
  };
  // For example, busy-takes-last holds the wanted port and frees the last one. It then expects the
  // last port to be bound, one warning, and no save, because the remembered port does not change.
  const std::array cases{
      Case{"free", Port::free, Port::none, Bound::wanted, 0, false},
      Case{"free-clears-last", Port::free, Port::free, Bound::wanted, 0, true},
      Case{"busy-takes-last", Port::busy, Port::free, Bound::last, 1, false},
      Case{"busy-no-last", Port::busy, Port::none, Bound::other, 1, true},
      Case{"both-busy", Port::busy, Port::busy, Bound::other, 2, true},
      Case{"last-is-wanted", Port::busy, Port::same_as_wanted, Bound::other, 1, true},
      Case{"last-zero-skipped", Port::busy, Port::zero, Bound::other, 1, true},
      Case{"wanted-zero-takes-last", Port::zero, Port::free, Bound::last, 0, false},
      Case{"wanted-zero-no-last", Port::zero, Port::none, Bound::other, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortHolder wanted_holder;
    PortHolder last_holder;
    // For Port::zero the holder still exists, but port 0 is what start_server is asked for.
    const std::uint16_t wanted = c.wanted == Port::zero ? 0 : wanted_holder.port();
    if (c.wanted == Port::free) {
      wanted_holder.release();
    }
    std::optional<std::uint16_t> last;
    if (c.last == Port::free || c.last == Port::busy) {
      last = last_holder.port();
    } else if (c.last == Port::zero) {
      last = 0;
    } else if (c.last == Port::same_as_wanted) {
      last = wanted;
    }
    // Only a busy last port keeps its listener; for none, zero and same_as_wanted the holder's
    // port plays no part.
    if (c.last != Port::busy) {
      last_holder.release();
    }
    engine_->set_last_port(last);
    const ino_t before = config_inode();

    ruskel::testing::LogCapture logs;
    auto started = start_server(wanted);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    const std::uint16_t port = (*started)->port();
    switch (c.bound) {
      case Bound::wanted:
        EXPECT_EQ(port, wanted);
        break;
      case Bound::last:
        EXPECT_EQ(port, *last);
        break;
      case Bound::other:
        EXPECT_NE(port, wanted);
        EXPECT_NE(port, 0);
        break;
    }
    // A port is remembered only when it differs from the wanted one. In the wanted-zero cases the
    // bound port is not 0, so it is remembered.
    EXPECT_EQ(last_port(), port == wanted ? std::nullopt : std::optional(port));
    EXPECT_EQ(config_inode() != before, c.saved);
    std::vector<std::string> expected;
    // Warnings name the wanted port first, then the last one; a last port equal to the wanted one
    // gives no second warning.
    if (c.warnings >= 1) {
      expected.push_back("port " + std::to_string(wanted) + " is busy, trying another");
    }
    if (c.warnings == 2) {
      expected.push_back("port " + std::to_string(*last) + " is busy, trying another");
    }
    EXPECT_EQ(logs.messages("ruskel_core::server", spdlog::level::warn), expected);

    // It serves on the port it reports.
    HttpConnection connection(port);
    const auto hello = connection.exchange("GET /v1/hello HTTP/1.1\r\nhost: a\r\n\r\n");
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->status, 200);
    (*started)->stop();
  }
}

// A bind error other than a busy port ends the start with that error and logs no busy warning. The
// remembered port also stays as it was, even though that port is free.
TEST_F(StartTest, OtherBindErrorsEndTheStartAtOnce) {
  PortHolder last_holder;
  engine_->set_last_port(last_holder.port());
  last_holder.release();
  ruskel::testing::LogCapture logs;
  // An address this machine does not have (TEST-NET-1).
  auto started = start_server(47999, "192.0.2.1");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code, std::errc::address_not_available);
  EXPECT_TRUE(logs.messages("ruskel_core::server", spdlog::level::warn).empty());
  EXPECT_EQ(last_port(), last_holder.port());

  // A host name is not resolved: a non-numeric address is rejected as invalid_argument.
  auto not_an_address = start_server(47999, "localhost");
  ASSERT_FALSE(not_an_address.has_value());
  EXPECT_EQ(not_an_address.error().code, std::errc::invalid_argument);
}

TEST_F(StartTest, WithoutAResponderTheServerRunsUnadvertised) {
  // A system bus that is not there: the mDNS daemon cannot be reached.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  ruskel::testing::LogCapture logs;
  // Advertising is asked for here, so the start must still succeed with advertising off and
  // exactly one warning.
  ServerOptions o = server_options();
  o.advertise = true;
  auto started = server::start(*runtime_, o);
  ASSERT_TRUE(started.has_value());
  handle_ = *started;
  EXPECT_FALSE(handle_->advertising());
  const auto warnings = logs.messages("ruskel_core::server", spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_TRUE(warnings[0].starts_with("mDNS advertising unavailable: ")) << warnings[0];
  handle_->readvertise("Renamed");  // advertising is off: nothing, not even a warning
  EXPECT_EQ(logs.messages("ruskel_core::server", spdlog::level::warn).size(), 1U);
  HttpConnection connection(port());
  const auto hello = connection.exchange("GET /v1/hello HTTP/1.1\r\nhost: a\r\n\r\n");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->status, 200);
}

}  // namespace
}  // namespace ruskel::server::testing
