// Runs against a real Secret Service on a private session bus: tests/support/with_secret_service.sh
// starts both and sets RUSKEL_SECRET_SERVICE; without it every test here is skipped.

#include "desktop/platform/secret_service.h"

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "core/companion.h"
#include "core/crypto.h"
#include "core/store.h"
#include "core/util.h"
#include "tests/support/engine_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_phone.h"

namespace ruskel {
namespace {

using namespace std::chrono_literals;

constexpr char kService[] = "org.ruskel.Test";
constexpr char kSecretServiceBusName[] = "org.freedesktop.secrets";

Bytes key_bytes(std::uint8_t first) {
  Bytes bytes(64);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(first + i * 37);  // includes 0x00 and bytes over 0x7f
  }
  return bytes;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("RUSKEL_SECRET_SERVICE_UNAVAILABLE")) {
      GTEST_SKIP() << "no Secret Service could be started: " << why;
    }
    if (std::getenv("RUSKEL_SECRET_SERVICE") == nullptr) {
      GTEST_SKIP() << "not run under tests/support/with_secret_service.sh";
    }
    auto opened = platform::open_secret_service();
    ASSERT_TRUE(opened) << opened.error().text();
    keychain_ = *opened;
  }

  std::shared_ptr<secrets::Keychain> keychain_;
};

TEST_F(SecretServiceTest, KeepsRawBytesPerServiceAndAccount) {
  const Bytes first = key_bytes(0);
  const Bytes second = key_bytes(1);

  auto missing = keychain_->get(kService, "phone:round-trip");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(keychain_->set(kService, "phone:round-trip", first));
  ASSERT_TRUE(keychain_->set("org.ruskel.Other", "phone:round-trip", second));
  auto stored = keychain_->get(kService, "phone:round-trip");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, first);

  // A second write replaces the data instead of adding a twin item.
  ASSERT_TRUE(keychain_->set(kService, "phone:round-trip", second));
  ASSERT_TRUE(keychain_->remove(kService, "phone:round-trip"));
  auto removed = keychain_->get(kService, "phone:round-trip");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(removed->has_value());

  auto other = keychain_->get("org.ruskel.Other", "phone:round-trip");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(*other, second);

  // Deleting what is not there is not a failure.
  EXPECT_TRUE(keychain_->remove(kService, "phone:round-trip"));
}

TEST_F(SecretServiceTest, ServesSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::array<bool, 4> round_trips{};
  for (std::size_t i = 0; i < round_trips.size(); ++i) {
    threads.emplace_back([this, i, &round_trips] {
      const std::string account = "phone:thread-" + std::to_string(i);
      const Bytes secret = key_bytes(static_cast<std::uint8_t>(i));
      const bool stored = static_cast<bool>(keychain_->set(kService, account, secret));
      auto read = keychain_->get(kService, account);
      round_trips[i] = stored && read && *read == secret && keychain_->remove(kService, account);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(round_trips, (std::array{true, true, true, true}));
}

TEST_F(SecretServiceTest, SecretStoreKeepsItsSecretsOutOfTheFile) {
  testing::TempDir dir;
  secrets::SecretStore store(dir / "secrets.json", kService, keychain_);
  const Bytes identity(32, 0xa5);

  ASSERT_TRUE(store.set(secrets::kIdentityAccount, identity));
  auto read = store.get(secrets::kIdentityAccount);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, identity);
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets.json"));

  ASSERT_TRUE(store.remove(secrets::kIdentityAccount));
  auto gone = keychain_->get(kService, secrets::kIdentityAccount);
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(gone->has_value());
}

// A D-Bus call on the session bus; fails the test and gives nothing on an error.
GVariant* bus_call(GDBusConnection* bus, const char* path, const char* interface,
                   const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kSecretServiceBusName, path, interface, method, args,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

// The default keyring, locked over D-Bus as a desktop session locks it. It is unlocked without a
// prompt through gnome-keyring's own master-password call, with the password that
// with_secret_service.sh created it with; the destructor leaves it unlocked.
class DefaultKeyring {
 public:
  DefaultKeyring() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (GVariant* reply = bus_call(bus_, kServicePath, kServiceInterface, "ReadAlias",
                                   g_variant_new("(s)", "default"))) {
      const char* path = nullptr;
      g_variant_get(reply, "(&o)", &path);
      path_ = path;
      g_variant_unref(reply);
    }
  }
  ~DefaultKeyring() {
    unlock();
    g_object_unref(bus_);
  }
  DefaultKeyring(const DefaultKeyring&) = delete;
  DefaultKeyring& operator=(const DefaultKeyring&) = delete;

  void lock() {
    const char* objects[] = {path_.c_str()};
    if (GVariant* reply = bus_call(bus_, kServicePath, kServiceInterface, "Lock",
                                   g_variant_new("(@ao)", g_variant_new_objv(objects, 1)))) {
      g_variant_unref(reply);
    }
  }

  void unlock() {
    GVariant* session = bus_call(bus_, kServicePath, kServiceInterface, "OpenSession",
                                 g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (session == nullptr) {
      return;
    }
    const char* session_path = nullptr;
    g_variant_get(session, "(v&o)", nullptr, &session_path);
    const auto bytes = [](std::string_view text) {
      return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
    };
    if (GVariant* reply = bus_call(bus_, kServicePath,
                                   "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                   "UnlockWithMasterPassword",
                                   g_variant_new("(o(o@ay@ays))", path_.c_str(), session_path,
                                                 bytes(""), bytes(kPassword), "text/plain"))) {
      g_variant_unref(reply);
    }
    g_variant_unref(session);
  }

 private:
  static constexpr char kServicePath[] = "/org/freedesktop/secrets";
  // What with_secret_service.sh gives gnome-keyring-daemon on its standard input.
  static constexpr char kPassword[] = "\n";
  static constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";

  GDBusConnection* bus_;
  std::string path_;
};

TEST_F(SecretServiceTest, LockedKeyringIsAFailureNotAnAbsence) {
  // A prompt to unlock may be raised; nobody answers it here.
  auto opened = platform::open_secret_service(2s);
  ASSERT_TRUE(opened) << opened.error().text();
  auto keychain = *opened;
  ASSERT_TRUE(keychain->set(kService, "phone:locked", key_bytes(4)));
  DefaultKeyring keyring;
  keyring.lock();

  const auto locked = keychain->get(kService, "phone:locked");
  EXPECT_FALSE(locked) << "a locked item read as " << (locked->has_value() ? "present" : "absent");
  const auto missing = keychain->get(kService, "phone:never-stored");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->has_value());

  keyring.unlock();
  const auto unlocked = keychain->get(kService, "phone:locked");
  ASSERT_TRUE(unlocked) << unlocked.error().text();
  EXPECT_EQ(*unlocked, key_bytes(4));
  EXPECT_TRUE(keychain->remove(kService, "phone:locked"));
}

class LockedKeyringEngineTest : public SecretServiceTest {
 protected:
  companion::CompanionOptions options() {
    companion::CompanionOptions options;
    options.data_dir = dir_ / "data";
    options.identifier = kService;
    options.version = "0.1.0";
    options.keychain = keychain_;
    options.computer_name = "Office";
    options.documents_dir = dir_ / "docs";
    return options;
  }

  testing::TempDir dir_;
};

TEST_F(LockedKeyringEngineTest, PhonesAndIdentityOutliveALockedKeyring) {
  auto first = companion::Companion::open(options());
  ASSERT_TRUE(first) << first.error().text();
  const auto public_key = (*first)->public_key();
  first->reset();
  ruskel::testing::TestPhone phone("phone-locked-01");
  std::array<std::uint8_t, 64> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  phone.set_keys(keys);
  ASSERT_TRUE(keychain_->set(kService, secrets::phone_account(phone.id()), keys));
  const store::PairingMeta meta{phone.id(), "Pixel", "android", 1, std::nullopt, false};
  ASSERT_TRUE(store::write_atomic(options().data_dir / "pairings.json",
                                  as_bytes(store::pairings_json({meta}))));

  DefaultKeyring keyring;
  keyring.lock();
  // The identity cannot be read: the opening fails rather than make a new one.
  auto refused = companion::Companion::open(options());
  EXPECT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(options().data_dir / "secrets.json"));

  // With the identity in the file, the engine opens; the phone waits for its keys.
  keyring.unlock();
  auto identity = keychain_->get(kService, secrets::kIdentityAccount);
  ASSERT_TRUE(identity && identity->has_value());
  ASSERT_TRUE(secrets::write_file(options().data_dir / "secrets.json",
                                  {{secrets::kIdentityAccount, crypto::b64_encode(**identity)}}));
  keyring.lock();
  auto opened = companion::Companion::open(options());
  ASSERT_TRUE(opened) << opened.error().text();
  auto engine = *opened;
  EXPECT_EQ(engine->public_key(), public_key);
  with_state(*engine, [&](companion::CompanionState& state) { save_pairings(*engine, state); });
  auto kept = store::load_pairings(options().data_dir);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector{meta});

  const auto status = [&] {
    const auto request = phone.request("GET", "/v1/status", {}, util::now_ms());
    protocol::ApiRequest api{request.method, request.path, request.body, {}};
    for (const auto& [name, value] : request.headers) {
      api.headers[name] = value;
    }
    companion::EventList events;
    return engine->handle(api, events).status;
  };
  EXPECT_EQ(status(), 500);  // come back later, not "unknown device"
  keyring.unlock();
  EXPECT_EQ(status(), 200);
  EXPECT_TRUE(keychain_->remove(kService, secrets::phone_account(phone.id())));
  EXPECT_TRUE(keychain_->remove(kService, secrets::kIdentityAccount));
}

// Each case runs in a fresh process, as the session bus connection is made once per process. Needs
// no running service.
TEST(SecretServiceOpenTest, FailsWithoutAServiceToTalkTo) {
  struct Case {
    const char* what;
    const char* variable;
    const char* value;
  };
  constexpr std::array kCases = {
      Case{"no session bus", "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ruskel-bus"},
      Case{"no owner of the service's name", "SECRET_SERVICE_BUS_NAME", "org.ruskel.Test.Nobody"},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          ::setenv(c.variable, c.value, 1);
          auto opened = platform::open_secret_service();
          std::_Exit(!opened && opened.error().code != make_error_code(Errc::timed_out) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The process behind the Secret Service's bus name.
pid_t secret_service_pid() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return 0;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", kSecretServiceBusName),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return 0;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Stops a process for its lifetime: its bus name stays owned but nothing is ever answered.
class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Frozen() { ::kill(pid_, SIGCONT); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

 private:
  pid_t pid_;
};

template <typename T>
void expect_timed_out(const Result<T>& result) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, make_error_code(Errc::timed_out)) << result.error().text();
}

TEST_F(SecretServiceTest, CallsGiveUpWhenTheServiceStopsAnswering) {
  auto opened = platform::open_secret_service(500ms);
  ASSERT_TRUE(opened) << opened.error().text();
  auto keychain = *opened;
  const pid_t pid = secret_service_pid();
  ASSERT_GT(pid, 0);

  {
    Frozen frozen(pid);
    const auto start = std::chrono::steady_clock::now();
    auto read = keychain->get(kService, "phone:frozen");
    auto write = keychain->set(kService, "phone:frozen", key_bytes(3));
    auto removal = keychain->remove(kService, "phone:frozen");
    // Each gives up after its own 500 ms; D-Bus itself would wait 25 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    expect_timed_out(read);
    expect_timed_out(write);
    expect_timed_out(removal);
  }

  // The cancelled calls leave the connection usable once the service answers again.
  auto after = keychain->get(kService, "phone:frozen");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(keychain->remove(kService, "phone:frozen"));
}

}  // namespace
}  // namespace ruskel
