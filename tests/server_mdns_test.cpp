#include "core/server/mdns.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ruskel::server {
namespace {

TEST(MdnsNames, InstanceNameAndFullNameForm) {
  struct Case {
    std::string display;
    std::string instance;
    std::string escaped;
  };
  const std::array cases{
      Case{"Office Mac", "Office Mac", "Office Mac"},
      Case{"Lab.2", "Lab.2", "Lab\\.2"},
      Case{"a\\b", "a\\b", "a\\\\b"},
      Case{"  \t ", "Ruskel", "Ruskel"},
      Case{"\x01\x1f\x7f", "Ruskel", "Ruskel"},
      Case{"\xc2\x85\xc2\xa0", "Ruskel", "Ruskel"},  // U+0085 dropped, U+00A0 is white space
      Case{"Tab\tStop\xc2\x9f", "TabStop", "TabStop"},
      Case{" Mac ", " Mac ", " Mac "},  // not trimmed
      Case{std::string(70, 'x'), std::string(63, 'x'), std::string(63, 'x')},
      // The 63rd byte falls inside "é" (2 bytes at 63-64): the cut goes before it.
      Case{std::string(62, 'x') + "\xc3\xa9z", std::string(62, 'x'), std::string(62, 'x')},
      // A control character dropped first leaves room for one more.
      Case{"\x02" + std::string(63, 'y'), std::string(63, 'y'), std::string(63, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(instance_name(c.display), c.instance);
    EXPECT_EQ(escape_instance(instance_name(c.display)), c.escaped);
  }
}

TEST(MdnsNames, HostNameTakesEightLettersOrDigits) {
  EXPECT_EQ(mdns_host_name("3f2a9c1e-77b0-4e8e-9d1c-0a1b2c3d4e5f"), "ruskel-3f2a9c1e.local.");
  EXPECT_EQ(mdns_host_name("A-b-C-1-2"), "ruskel-AbC12.local.");
  EXPECT_EQ(mdns_host_name("--"), "ruskel-.local.");
  EXPECT_EQ(mdns_host_name("ab-cd-ef-gh-ij"), "ruskel-abcdefgh.local.");
}

bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A private mDNS world: this test process moves into a network and mount namespace of its own
// with a veth pair, and starts its own system bus and avahi-daemon there. Nothing it sends can
// leave the namespace.
class MdnsNamespace : public testing::ServerTest {
 protected:
  // One world for the whole suite: the bus library reads the bus address once per process.
  static void SetUpTestSuite() { skip_reason() = start_world(); }
  static void TearDownTestSuite() {
    avahi().terminate();
    dbus().terminate();
    dir().reset();
  }
  void SetUp() override {
    if (!skip_reason().empty()) {
      GTEST_SKIP() << skip_reason();
    }
    ServerTest::SetUp();
  }

  static std::string& skip_reason() {
    static std::string reason;
    return reason;
  }
  static ruskel::testing::ChildProcess& dbus() {
    static ruskel::testing::ChildProcess child;
    return child;
  }
  static ruskel::testing::ChildProcess& avahi() {
    static ruskel::testing::ChildProcess child;
    return child;
  }
  static std::unique_ptr<ruskel::testing::TempDir>& dir() {
    static std::unique_ptr<ruskel::testing::TempDir> d;
    return d;
  }

  // Empty when the world is up, else why it could not be made.
  static std::string start_world() {
    for (const char* program :
         {"avahi-daemon", "dbus-daemon", "avahi-browse", "avahi-resolve", "ip"}) {
      if (!have_program(program)) {
        return std::string(program) + " is not installed";
      }
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      return std::string("cannot create a network namespace: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    ::mkdir("/run/avahi-daemon", 0755);
    if (::mount("tmpfs", "/run/avahi-daemon", "tmpfs", 0, nullptr) != 0) {
      return std::string("cannot mount the daemon's runtime folder: ") + std::strerror(errno);
    }
    if (std::system("ip link set lo up && ip link add ruskel0 type veth peer name ruskel1 && "
                    "ip link set ruskel1 up && ip link set ruskel0 up && "
                    "ip addr add 10.77.0.1/24 dev ruskel0") != 0) {
      return "cannot set up a veth pair in the namespace";
    }
    dir() = std::make_unique<ruskel::testing::TempDir>();
    const auto bus = *dir() / "bus";
    std::ofstream(*dir() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << bus.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    dbus() = ruskel::testing::ChildProcess({"dbus-daemon", "--nofork", "--nosyslog",
                                            "--config-file=" + (*dir() / "bus.conf").string()});
    if (!wait_for([&] { return std::filesystem::exists(bus); })) {
      return "the private system bus did not start";
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);

    std::ofstream(*dir() / "avahi.conf")
        << "[server]\nhost-name=ruskeltest\nuse-ipv4=yes\nuse-ipv6=no\n"
           "allow-interfaces=ruskel0\nenable-dbus=yes\nratelimit-burst=1000\n"
           "[wide-area]\nenable-wide-area=no\n"
           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    if (!start_daemon()) {
      return "avahi-daemon did not come up in the namespace";
    }
    return {};
  }

  // Starts avahi-daemon in the namespace; true once it answers for its own host name.
  static bool start_daemon() {
    avahi() = ruskel::testing::ChildProcess({"avahi-daemon", "--no-drop-root", "--no-chroot",
                                             "--no-rlimits", "--no-proc-title", "-f",
                                             (*dir() / "avahi.conf").string()});
    return wait_for([] {
      return ruskel::testing::command_output("avahi-resolve --name ruskeltest.local 2>/dev/null")
                 .find("10.77.0.1") != std::string::npos;
    });
  }

  template <typename F>
  static bool wait_for(F ready) {
    for (int i = 0; i < 600; ++i) {
      if (ready()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The resolved "_ruskel._tcp" services, one parsable avahi-browse line each (names in DNS
  // presentation form, a space as "\032").
  static std::vector<std::string> browse() {
    std::vector<std::string> lines;
    const std::string out = ruskel::testing::command_output(
        "avahi-browse --resolve --terminate --parsable _ruskel._tcp 2>/dev/null");
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = out.find('\n', start);
      std::string line = out.substr(start, end - start);
      if (line.rfind("=;", 0) == 0) {
        lines.push_back(line);
      }
      start = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
  }

  // Waits until some resolved line contains every one of parts (or none does, when absent).
  static bool seen(const std::vector<std::string>& parts, bool present = true) {
    return wait_for([&] {
      bool any = false;
      for (const auto& line : browse()) {
        bool all = true;
        for (const auto& p : parts) {
          all = all && line.find(p) != std::string::npos;
        }
        any = any || all;
      }
      return any == present;
    });
  }
};

TEST_F(MdnsNamespace, ServiceAppearsFollowsARenameAndGoesAtStop) {
  ServerOptions o = server_options();
  o.advertise = true;
  engine_->set_display_name("Office Mac");
  auto started = server::start(*runtime_, o);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  handle_ = *started;
  ASSERT_TRUE(handle_->advertising());
  const std::string id = engine_->companion_id();
  const std::string host = mdns_host_name(id);
  const std::string record = ";_ruskel._tcp;local;" + host.substr(0, host.size() - 1) +
                             ";10.77.0.1;" + std::to_string(port()) + ";";
  // Host name and address come from our own records: the daemon itself is "ruskeltest".
  EXPECT_TRUE(seen({";Office\\032Mac" + record, "\"id=" + id + "\"", "\"v=1\""}));

  ruskel::testing::LogCapture logs;
  handle_->readvertise("Lab.2");
  EXPECT_TRUE(seen({";Lab\\.2" + record, "\"id=" + id + "\"", "\"v=1\""}));
  EXPECT_TRUE(seen({";Office\\032Mac;"}, false));
  EXPECT_TRUE(logs.messages("ruskel_core::server", spdlog::level::warn).empty());

  handle_->stop();
  EXPECT_FALSE(handle_->advertising());
  EXPECT_TRUE(seen({"_ruskel._tcp"}, false));
  handle_->readvertise("After stop");  // nothing left to advertise with
  EXPECT_TRUE(seen({"After"}, false));
}

TEST_F(MdnsNamespace, WithdrawThenAdvertiseTheSameName) {
  const std::string id = "3f2a9c1e-77b0-4e8e-9d1c-0a1b2c3d4e5f";
  auto state = MdnsState::start(id);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  ASSERT_TRUE(advertise(**state, "Office Mac", 47999).has_value());
  EXPECT_EQ((*state)->registered(), "Office Mac._ruskel._tcp.local.");
  // The withdrawal is queued ahead of the new registration, so the name does not clash with
  // itself (which would give "Office Mac #2").
  (*state)->withdraw();
  ASSERT_TRUE(advertise(**state, "Office Mac", 47999).has_value());
  EXPECT_TRUE(seen({";Office\\032Mac;_ruskel._tcp;local;ruskel-3f2a9c1e.local;10.77.0.1;47999;"}));
  EXPECT_TRUE(seen({"#2"}, false));
  (*state)->shutdown();
  EXPECT_FALSE((*state)->registered().has_value());
  EXPECT_TRUE(seen({"_ruskel._tcp"}, false));
}

TEST_F(MdnsNamespace, OverlongTxtEntryIsRefused) {
  auto state = MdnsState::start(std::string(253, 'a'));  // "id=" + 253 bytes > 255
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(advertise(**state, "Mac", 47999).has_value());
  EXPECT_FALSE((*state)->registered().has_value());
}

// The daemon restarts (an upgrade, a crash): the service comes back by itself, under the name it
// was given while the daemon was away, and the server runs on throughout.
TEST_F(MdnsNamespace, ServiceComesBackWhenTheDaemonRestarts) {
  ServerOptions o = server_options();
  o.advertise = true;
  engine_->set_display_name("Office Mac");
  auto started = server::start(*runtime_, o);
  ASSERT_TRUE(started.has_value());
  handle_ = *started;
  ASSERT_TRUE(handle_->advertising());
  const std::string id = engine_->companion_id();
  const std::string host = mdns_host_name(id);
  const std::string record = ";_ruskel._tcp;local;" + host.substr(0, host.size() - 1) +
                             ";10.77.0.1;" + std::to_string(port()) + ";";
  ASSERT_TRUE(seen({";Office\\032Mac" + record}));

  ruskel::testing::LogCapture logs;
  avahi().terminate();
  handle_->readvertise("Renamed");  // while the daemon is away: taken, published on its return
  ruskel::testing::HttpConnection connection(port());
  const auto hello = connection.exchange("GET /v1/hello HTTP/1.1\r\nhost: a\r\n\r\n");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->status, 200);

  ASSERT_TRUE(start_daemon());
  EXPECT_TRUE(seen({";Renamed" + record, "\"id=" + id + "\"", "\"v=1\""}));
  EXPECT_TRUE(seen({";Office\\032Mac;"}, false));
  for (const auto& warning : logs.messages("ruskel_core::server", spdlog::level::warn)) {
    EXPECT_FALSE(warning.starts_with("could not re-advertise after rename: ")) << warning;
  }

  // And once more: recovery is not a one-off.
  avahi().terminate();
  ASSERT_TRUE(start_daemon());
  EXPECT_TRUE(seen({";Renamed" + record}));

  handle_->stop();
  EXPECT_FALSE(handle_->advertising());
  EXPECT_TRUE(seen({"_ruskel._tcp"}, false));
}

}  // namespace
}  // namespace ruskel::server
