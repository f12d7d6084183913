// Notifications against a notification service of the test's own on a private session bus: one
// that answers at once, one that holds its answers (a hung service) and one that refuses.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop/platform/notifier.h"
#include "tests/desktop/bus_service.h"
#include "tests/support/child_process.h"
#include "tests/support/main_loop.h"
#include "tests/support/temp_dir.h"

namespace ruskel::platform {
namespace {

using namespace std::chrono_literals;

// The interface the fake service serves: GetCapabilities, and Notify with the argument types that
// on_call unpacks in this order. Notify takes app name, a skipped number, icon, title, body, a
// skipped string array, the hints dictionary and a skipped integer, and returns a number.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
  </interface>
</node>)XML";

// One Notify call as on_call unpacked it; desktop_entry is empty when the hints carried no
// "desktop-entry" key.
struct Received {
  std::string app_name;
  std::string app_icon;
  std::string title;
  std::string body;
  std::string desktop_entry;
};

// The service runs on a thread and main context of its own, as another process would.
class FakeNotificationService {
 public:
  // node_ is declared before service_, so the parsed interface exists before the registration
  // callback reads node_->interfaces[0]. The callback reports success only when registration
  // returns a nonzero id.
  explicit FakeNotificationService(const std::string& address)
      : node_(g_dbus_node_info_new_for_xml(kIntrospection, nullptr), g_dbus_node_info_unref),
        service_(address, "org.freedesktop.Notifications", [this](GDBusConnection* bus) {
          // Only method calls are handled; the property getter and setter are left null.
          static const GDBusInterfaceVTable vtable{
              +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
                // self is the FakeNotificationService passed as user data at registration.
                static_cast<FakeNotificationService*>(self)->on_call(method, params, invocation);
              },
              nullptr,
              nullptr,
              {}};
          return g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                   node_->interfaces[0], &vtable, this, nullptr,
                                                   nullptr) > 0;
        }) {}
  bool owned() const { return service_.owned(); }
  // While held, calls get no answer until release().
  void hold() {
    // While held_ is set, on_call parks each invocation in waiting_ instead of answering it.
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    // The flag is cleared and parked calls are answered on the service's own main context, the
    // thread that parked them. std::exchange empties waiting_, so each parked invocation is
    // answered exactly once.
    g_main_context_invoke(
        service_.context(),
        +[](gpointer self) {
          auto* service = static_cast<FakeNotificationService*>(self);
          std::lock_guard lock(service->mutex_);
          service->held_ = false;
          for (auto* invocation : std::exchange(service->waiting_, {})) {
            service->answer(invocation);
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }
  // Notify is answered with an error while refusing.
  void refuse(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
  }
  std::vector<Received> received() {
    // Returns a copy under the lock, so the test thread gets a stable snapshot while the service
    // thread keeps appending.
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void on_call(const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) {
    // Every method call counts in calls_, GetCapabilities included. Notify is recorded before the
    // hold check, so received() also lists held notes, in the order they arrived.
    std::lock_guard lock(mutex_);
    ++calls_;
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar* app_name = nullptr;
      const gchar* icon = nullptr;
      const gchar* title = nullptr;
      const gchar* body = nullptr;
      GVariant* hints = nullptr;
      // "&s" borrows strings from params, and each nullptr skips the replaces id, the actions and
      // the timeout. "@a{sv}" hands over the hints as a new reference, which is unreffed below.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app_name, nullptr, &icon, &title, &body,
                    nullptr, &hints, nullptr);
      const gchar* entry = nullptr;
      // When the key is missing, entry stays null and the record gets an empty string.
      g_variant_lookup(hints, "desktop-entry", "&s", &entry);
      received_.push_back({app_name, icon, title, body, entry != nullptr ? entry : ""});
      g_variant_unref(hints);
    }
    if (held_) {
      // The caller's reply stays pending until release() answers it.
      waiting_.push_back(invocation);
      return;
    }
    answer(invocation);
  }

  // With the mutex held.
  void answer(GDBusMethodInvocation* invocation) {
    // GetCapabilities is answered even while refusing. It advertises "body-markup", which is why
    // the notifier is expected to send escaped bodies.
    if (g_strcmp0(g_dbus_method_invocation_get_method_name(invocation), "GetCapabilities") == 0) {
      const gchar* caps[] = {"body", "body-markup", nullptr};
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    }
    // The error's message, "too many on screen", is the text the error test looks for in the
    // caller's answer.
    if (refusing_) {
      return g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.Notifications.Error.Refused", "too many on screen");
    }
    // Every accepted Notify returns the same id, 7.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7U));
  }

  std::mutex mutex_;
  bool held_ = false;
  bool refusing_ = false;
  std::size_t calls_ = 0;
  std::vector<Received> received_;
  std::vector<GDBusMethodInvocation*> waiting_;
  std::unique_ptr<GDBusNodeInfo, void (*)(GDBusNodeInfo*)> node_;
  // Last: its thread serves the members above, and stops first.
  testing::BusServiceThread service_;
};

// What the notifier answered, in the order of the answers.
class Answers {
 public:
  // Each slot records its name together with "ok" or the error text. The lock is needed because
  // answers can come from the main loop or from the handing thread in the bounded-queue test.
  std::function<void(Result<void>)> slot(std::string name) {
    return [this, name](Result<void> shown) {
      std::lock_guard lock(mutex_);
      items_.emplace_back(name, shown ? "ok" : shown.error().text());
    };
  }
  std::vector<std::pair<std::string, std::string>> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> items_;
};

// A private session bus for the whole suite: the bus library reads its address once per process.
class DesktopNotifier : public ::testing::Test {
 protected:
  // Writes a bus config that listens on a socket in the temp dir and allows every send, receive
  // and name ownership. It then starts dbus-daemon and polls for the socket up to 200 times at 50
  // ms, ten seconds in all. If the socket never appears, the wait simply ends and setup does not
  // fail here.
  static void SetUpTestSuite() {
    dir() = std::make_unique<testing::TempDir>();
    const auto socket = *dir() / "bus";
    std::ofstream(*dir() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
    bus() = testing::ChildProcess({"dbus-daemon", "--nofork", "--nosyslog",
                                   "--config-file=" + (*dir() / "bus.conf").string()});
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    // The variable is set only after the socket exists, and before any test connects, since the
    // bus library reads it once per process.
    address() = "unix:path=" + socket.string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    bus().terminate();
    dir().reset();
  }
  static std::unique_ptr<testing::TempDir>& dir() {
    static std::unique_ptr<testing::TempDir> d;
    return d;
  }
  static testing::ChildProcess& bus() {
    static testing::ChildProcess child;
    return child;
  }
  static std::string& address() {
    static std::string a;
    return a;
  }

  void SetUp() override {
    // A fresh service for each test, so held, refusing and received state never carry over between
    // tests.
    service_ = std::make_unique<FakeNotificationService>(address());
    ASSERT_TRUE(service_->owned()) << "the test's notification service did not take its name";
  }

  // Runs the main loop, which the notifier sends from, until the condition holds.
  template <typename F>
  static bool run_until(F ready) {
    return testing::run_main_loop_until(ready);
  }

  std::unique_ptr<FakeNotificationService> service_;
  Notifier notifier_{"Ruskel", "app.example.test", "app.example.test"};
  Answers answers_;
};

TEST_F(DesktopNotifier, NotesArriveInOrderWithTheInstalledNamesAndAnEscapedBody) {
  notifier_.show("Saved Scan.pdf", "From Pixel · Ruskel", answers_.slot("first"));
  notifier_.show("Couldn't save Q&A.pdf", "<b>bold</b> & more", answers_.slot("second"));
  // Both answers arrive only through the main loop, which the notifier sends from.
  ASSERT_TRUE(run_until([&] { return answers_.items().size() == 2; }));
  EXPECT_EQ(answers_.items(),
            (std::vector<std::pair<std::string, std::string>>{{"first", "ok"}, {"second", "ok"}}));
  const auto got = service_->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].title, "Saved Scan.pdf");
  EXPECT_EQ(got[0].body, "From Pixel · Ruskel");
  EXPECT_EQ(got[0].app_name, "Ruskel");
  EXPECT_EQ(got[0].app_icon, "app.example.test");
  EXPECT_EQ(got[0].desktop_entry, "app.example.test");
  // The service reads markup: names from a phone reach it escaped, shown as they are.
  EXPECT_EQ(got[1].title, "Couldn't save Q&A.pdf");
  // Only the body is escaped ("<" to "&lt;", "&" to "&amp;"); the title reaches the service
  // unchanged.
  EXPECT_EQ(got[1].body, "&lt;b&gt;bold&lt;/b&gt; &amp; more");
}

// An uninstalled build's icon name resolves nowhere; its notes carry the icon file instead.
TEST_F(DesktopNotifier, NotesCarryTheIconFileOnceItIsSet) {
  // After set_icon the icon field carries the file path, while the desktop entry keeps the
  // installed id.
  notifier_.set_icon("/run/user/1000/ruskel/app.example.test.svg");
  notifier_.show("Saved Scan.pdf", "", answers_.slot("note"));
  ASSERT_TRUE(run_until([&] { return answers_.items().size() == 1; }));
  const auto got = service_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_icon, "/run/user/1000/ruskel/app.example.test.svg");
  EXPECT_EQ(got[0].desktop_entry, "app.example.test");
}

// Trace with a bound of 4: note 0 is in flight, notes 1 to 4 wait, and notes 5 to 7 are refused at
// once. After release, all 8 answers arrive, and the service has received notes 0 to 4 in order.
TEST_F(DesktopNotifier, AHungServiceHoldsNoCallerAndTheQueueIsBounded) {
  service_->hold();
  notifier_.show("note 0", "", answers_.slot("note 0"));
  // The first note is on its way and waits for the service's answer.
  ASSERT_TRUE(run_until([&] { return service_->calls() == 1; }));

  // A phone request's thread hands notes over while the service hangs; none of it waits.
  const std::size_t extra = 3;
  // The notes are handed over from another thread; the 30 s limit below fails the test if any
  // show() call blocks on the hung service.
  auto handed = std::async(std::launch::async, [&] {
    for (std::size_t i = 1; i <= kMaxQueuedNotifications + extra; ++i) {
      notifier_.show("note " + std::to_string(i), "", answers_.slot("note " + std::to_string(i)));
    }
  });
  ASSERT_EQ(handed.wait_for(30s), std::future_status::ready);
  // The notes past the bound were refused at once; the others wait.
  const auto refused = answers_.items();
  // Only the last `extra` notes are refused, each with the queue-full message, and their answers
  // come before any from the service.
  ASSERT_EQ(refused.size(), extra);
  for (std::size_t i = 0; i < extra; ++i) {
    EXPECT_EQ(refused[i].first, "note " + std::to_string(kMaxQueuedNotifications + 1 + i));
    EXPECT_EQ(refused[i].second, "too many notifications are waiting for the service");
  }

  service_->release();
  ASSERT_TRUE(
      run_until([&] { return answers_.items().size() == kMaxQueuedNotifications + 1 + extra; }));
  const auto got = service_->received();
  ASSERT_EQ(got.size(), kMaxQueuedNotifications + 1);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].title, "note " + std::to_string(i));
  }
}

TEST_F(DesktopNotifier, AServiceErrorReachesTheCallerAndTheNextNoteStillGoes) {
  // A refused note gets the service's D-Bus error text. After refusing stops, the next note is
  // shown normally, so one error does not stall the queue.
  service_->refuse(true);
  notifier_.show("refused", "", answers_.slot("refused"));
  ASSERT_TRUE(run_until([&] { return answers_.items().size() == 1; }));
  EXPECT_NE(answers_.items()[0].second.find("too many on screen"), std::string::npos)
      << answers_.items()[0].second;

  service_->refuse(false);
  notifier_.show("shown", "", answers_.slot("shown"));
  ASSERT_TRUE(run_until([&] { return answers_.items().size() == 2; }));
  EXPECT_EQ(answers_.items()[1], (std::pair<std::string, std::string>{"shown", "ok"}));
}

}  // namespace
}  // namespace ruskel::platform
