// Runs against a real Secret Service on a private session bus: tests/support/with_secret_service.sh
// starts both and sets RUSKEL_SECRET_SERVICE; without it every test here is skipped.

#include "desktop/platform/secret_service.h"

#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "core/companion/companion.h"
#include "core/crypto.h"
#include "core/store/store.h"
#include "core/util.h"
#include "tests/desktop/bus_service.h"
#include "tests/support/engine_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_phone.h"

namespace ruskel {
namespace {

using namespace std::chrono_literals;

// Service name of every item these tests store; org.ruskel.Other is used to show that items are
// kept apart per service.
constexpr char kService[] = "org.ruskel.Test";
// Well-known bus name of the session's Secret Service.
constexpr char kSecretServiceBusName[] = "org.freedesktop.secrets";

// Byte i is first + 37 * i modulo 256, so key_bytes(0) starts 0, 37, 74, and at i = 7 it wraps to
// 259 - 256 = 3. Different first values give different keys of the same length.
Bytes key_bytes(std::uint8_t first) {
  Bytes bytes(64);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(first + i * 37);  // includes 0x00 and bytes over 0x7f
  }
  return bytes;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  // The first variable is set when a Secret Service failed to start and holds the reason. Without
  // either variable the test is skipped before any D-Bus call is made.
  void SetUp() override {
    if (const char* why = std::getenv("RUSKEL_SECRET_SERVICE_UNAVAILABLE")) {
      GTEST_SKIP() << "no Secret Service could be started: " << why;
    }
    if (std::getenv("RUSKEL_SECRET_SERVICE") == nullptr) {
      GTEST_SKIP() << "not run under tests/support/with_secret_service.sh";
    }
    // Opened with the default answer limit; the tests that need a short limit open their own
    // keychain.
    auto opened = platform::open_secret_service();
    ASSERT_TRUE(opened) << opened.error().text();
    keychain_ = *opened;
  }

  // Shared so that a SecretStore or companion options can hold the same keychain as the test.
  std::shared_ptr<secrets::Keychain> keychain_;
};

TEST_F(SecretServiceTest, KeepsRawBytesPerServiceAndAccount) {
  const Bytes first = key_bytes(0);
  const Bytes second = key_bytes(1);

  // Reading an item that was never stored succeeds with no value.
  auto missing = keychain_->get(kService, "phone:round-trip");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(keychain_->set(kService, "phone:round-trip", first));
  // The same account under another service is a separate item.
  ASSERT_TRUE(keychain_->set("org.ruskel.Other", "phone:round-trip", second));
  auto stored = keychain_->get(kService, "phone:round-trip");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, first);

  // A second write replaces the data instead of adding a twin item.
  ASSERT_TRUE(keychain_->set(kService, "phone:round-trip", second));
  ASSERT_TRUE(keychain_->remove(kService, "phone:round-trip"));
  // Had the second set added an item next to the first, this read would still find one.
  auto removed = keychain_->get(kService, "phone:round-trip");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(removed->has_value());

  // Removing under kService left the other service's item as it was.
  auto other = keychain_->get("org.ruskel.Other", "phone:round-trip");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(*other, second);

  // Deleting what is not there is not a failure.
  EXPECT_TRUE(keychain_->remove(kService, "phone:round-trip"));
}

// Each thread uses its own account and writes only its own slot, so the array needs no lock. All
// threads are joined before it is read.
TEST_F(SecretServiceTest, ServesSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::array<bool, 4> round_trips{};
  for (std::size_t i = 0; i < round_trips.size(); ++i) {
    threads.emplace_back([this, i, &round_trips] {
      const std::string account = "phone:thread-" + std::to_string(i);
      const Bytes secret = key_bytes(static_cast<std::uint8_t>(i));
      const bool stored = static_cast<bool>(keychain_->set(kService, account, secret));
      auto read = keychain_->get(kService, account);
      // The result is true only if the store, the read, the byte comparison and the removal all
      // succeed.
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
  // The store is given the keychain, so its secrets are kept there.
  secrets::SecretStore store(dir / "secrets.json", kService, keychain_);
  const Bytes identity(32, 0xa5);

  ASSERT_TRUE(store.set(secrets::kIdentityAccount, identity));
  auto read = store.get(secrets::kIdentityAccount);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, identity);
  // With the keychain working, nothing is written to the fallback file.
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets.json"));

  ASSERT_TRUE(store.remove(secrets::kIdentityAccount));
  // Reading through the bare keychain shows the removal reached the Secret Service itself.
  auto gone = keychain_->get(kService, secrets::kIdentityAccount);
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(gone->has_value());
}

// A D-Bus call on the session bus; fails the test and gives nothing on an error.
GVariant* bus_call(GDBusConnection* bus, const char* path, const char* interface,
                   const char* method, GVariant* args) {
  // Ten-second limit per call. The caller owns a non-null reply and must unref it.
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
  // ReadAlias resolves the default alias to the collection's object path. If the call fails, path_
  // stays empty.
  DefaultKeyring() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (GVariant* reply = bus_call(bus_, kServicePath, kServiceInterface, "ReadAlias",
                                   g_variant_new("(s)", "default"))) {
      const char* path = nullptr;
      // The "&o" format borrows the string from the reply, so it is copied into path_ before the
      // reply is released.
      g_variant_get(reply, "(&o)", &path);
      path_ = path;
      g_variant_unref(reply);
    }
  }
  ~DefaultKeyring() {
    // Unlocking on destruction leaves the keyring usable for later tests even when an assertion
    // ended this one early.
    unlock();
    g_object_unref(bus_);
  }
  DefaultKeyring(const DefaultKeyring&) = delete;
  DefaultKeyring& operator=(const DefaultKeyring&) = delete;

  void lock() {
    // Lock takes an array of object paths; only the default collection is given.
    const char* objects[] = {path_.c_str()};
    if (GVariant* reply = bus_call(bus_, kServicePath, kServiceInterface, "Lock",
                                   g_variant_new("(@ao)", g_variant_new_objv(objects, 1)))) {
      g_variant_unref(reply);
    }
  }

  void unlock() {
    // A plain session sends the secret unencrypted; its path is needed inside the password struct
    // below.
    GVariant* session = bus_call(bus_, kServicePath, kServiceInterface, "OpenSession",
                                 g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (session == nullptr) {
      return;
    }
    const char* session_path = nullptr;
    // session_path is borrowed from the reply, which is why the session reply is released only at
    // the end.
    g_variant_get(session, "(v&o)", nullptr, &session_path);
    const auto bytes = [](std::string_view text) {
      return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
    };
    // The password struct is session, parameters, value and content type. The parameters are empty
    // for a plain session.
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
  // Stored while the keyring is still unlocked, so the item exists when it is read below.
  ASSERT_TRUE(keychain->set(kService, "phone:locked", key_bytes(4)));
  DefaultKeyring keyring;
  keyring.lock();

  const auto locked = keychain->get(kService, "phone:locked");
  // has_value() is only evaluated if the expectation fails, that is, when the read unexpectedly
  // succeeded.
  EXPECT_FALSE(locked) << "a locked item read as " << (locked->has_value() ? "present" : "absent");
  // An account that was never stored still reads as absent, with no error, while the keyring is
  // locked.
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
  // Every call builds the same options on the shared keychain and the test directory, so each open
  // sees the same data directory.
  companion::CompanionOptions options() {
    companion::CompanionOptions options;
    options.data_dir = dir_ / "data";
    options.identifier = kService;
    options.version = "0.1.0";
    options.keychain = keychain_;
    options.computer_name = "Office";
    options.documents_dir = dir_ / "docs";
    // The clock reads the shared atomic on every call, so a later fetch_add moves the time the
    // engine sees.
    options.clock = [this] { return clock_->load(); };
    return options;
  }

  testing::TempDir dir_;
  // Starts at the real current time; held by shared pointer so the test and the engine's clock
  // read one value.
  std::shared_ptr<std::atomic<std::int64_t>> clock_ =
      std::make_shared<std::atomic<std::int64_t>>(util::now_ms());
};

TEST_F(LockedKeyringEngineTest, PhonesAndIdentityOutliveALockedKeyring) {
  // The first open stores a new identity in the keychain; its public key is kept to check that
  // later opens reuse it.
  auto first = companion::Companion::open(options());
  ASSERT_TRUE(first) << first.error().text();
  const auto public_key = (*first)->public_key();
  // Releases the first engine before the next one opens the same data directory.
  first->reset();
  ruskel::testing::TestPhone phone("phone-locked-01");
  // Key byte i is i * 7 + 1. The same keys go to the test phone and to the keychain under the
  // phone's account.
  std::array<std::uint8_t, 64> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  phone.set_keys(keys);
  ASSERT_TRUE(keychain_->set(kService, secrets::phone_account(phone.id()), keys));
  const store::PairingMeta meta{phone.id(), "Pixel", "android", 1, std::nullopt, false};
  // The pairing is written straight to pairings.json, as if the phone had paired earlier.
  ASSERT_TRUE(store::write_atomic(options().data_dir / "pairings.json",
                                  as_bytes(store::pairings_json({meta}))));

  DefaultKeyring keyring;
  keyring.lock();
  // The identity cannot be read: the opening fails rather than make a new one.
  auto refused = companion::Companion::open(options());
  EXPECT_FALSE(refused);
  // The refused open also wrote no fallback secrets file.
  EXPECT_FALSE(std::filesystem::exists(options().data_dir / "secrets.json"));

  // With the identity in the file, the engine opens; the phone waits for its keys.
  keyring.unlock();
  // The identity is copied, base64 encoded, into secrets.json, so the next open can read it while
  // the keyring is locked.
  auto identity = keychain_->get(kService, secrets::kIdentityAccount);
  ASSERT_TRUE(identity && identity->has_value());
  ASSERT_TRUE(secrets::write_file(options().data_dir / "secrets.json",
                                  {{secrets::kIdentityAccount, crypto::b64_encode(**identity)}}));
  keyring.lock();
  auto opened = companion::Companion::open(options());
  ASSERT_TRUE(opened) << opened.error().text();
  auto engine = *opened;
  EXPECT_EQ(engine->public_key(), public_key);
  // Saving while the phone's keys cannot be read keeps its pairing record in the file rather than
  // dropping it.
  with_state(*engine, [&](companion::CompanionState& state) { save_pairings(*engine, state); });
  auto kept = store::load_pairings(options().data_dir);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector{meta});

  // Sends a signed status request from the test phone at the current test clock time and returns
  // the engine's HTTP status.
  const auto status = [&] {
    const auto request = phone.request("GET", "/v1/status", {}, clock_->load());
    protocol::ApiRequest api{request.method, request.path, request.body, {}};
    for (const auto& [name, value] : request.headers) {
      api.headers[name] = value;
    }
    companion::EventList events;
    return engine->handle(api, events).status;
  };
  EXPECT_EQ(status(), 500);  // come back later, not "unknown device"
  keyring.unlock();
  // The maintenance task reads the keys the request asked for, a minute after the last reading.
  clock_->fetch_add(companion::kWaitingKeysRetryMs);
  // One phone was waiting for keys and now has them.
  EXPECT_EQ(engine->retry_waiting_phones(), 1u);
  EXPECT_EQ(status(), 200);
  // Removes the items this test left in the shared Secret Service.
  EXPECT_TRUE(keychain_->remove(kService, secrets::phone_account(phone.id())));
  EXPECT_TRUE(keychain_->remove(kService, secrets::kIdentityAccount));
}

// A Secret Service of the test's own, on the session bus under a name of its own: one item in a
// locked collection, whose unlock prompt is answered (or dismissed) a while after it is shown, as a
// person typing a password does. Just what libsecret's search, unlock and secret loading use.
class PromptingSecretService {
 public:
  static constexpr char kBusName[] = "org.ruskel.Test.PromptingSecrets";

  // node_ is parsed from the introspection XML before service_ starts, because service_ calls
  // add_objects once it holds the connection.
  PromptingSecretService(Bytes secret, std::chrono::milliseconds answer_after, bool dismiss)
      : secret_(std::move(secret)),
        answer_after_(answer_after),
        dismiss_(dismiss),
        node_(g_dbus_node_info_new_for_xml(kIntrospection, nullptr), g_dbus_node_info_unref),
        service_(session_bus_address(), kBusName,
                 [this](GDBusConnection* bus) { return add_objects(bus); }) {}

  // Whether the bus name was acquired; the test stops when it was not.
  bool owned() const { return service_.owned(); }
  // Read under the mutex, since on_call increments the count on the service's thread.
  int prompts() {
    std::lock_guard lock(mutex_);
    return prompts_;
  }

 private:
  static constexpr char kItem[] = "/org/freedesktop/secrets/collection/locked/1";
  static constexpr char kPrompt[] = "/org/freedesktop/secrets/prompt/1";
  static constexpr char kSession[] = "/org/freedesktop/secrets/session/1";
  // Only the methods, properties and signal that the client side uses against this service are
  // declared.
  static constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg direction="in" type="s"/><arg direction="in" type="v"/>
      <arg direction="out" type="v"/><arg direction="out" type="o"/>
    </method>
    <method name="SearchItems">
      <arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/><arg direction="out" type="ao"/>
    </method>
    <method name="Unlock">
      <arg direction="in" type="ao"/><arg direction="out" type="ao"/><arg direction="out" type="o"/>
    </method>
    <method name="GetSecrets">
      <arg direction="in" type="ao"/><arg direction="in" type="o"/>
      <arg direction="out" type="a{o(oayays)}"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg direction="in" type="s"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
</node>)XML";

  // Address of the session bus, or an empty string if it cannot be found.
  static std::string session_bus_address() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::string text = address != nullptr ? address : "";
    g_free(address);
    return text;
  }

  // The vtable is static because GLib keeps a pointer to it for as long as the objects are
  // registered. The indices pick interfaces in XML order: 0 is Service, 1 is Prompt and 2 is Item.
  // Registration id 0 means failure, which stops the loop and returns false.
  bool add_objects(GDBusConnection* bus) {
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          static_cast<PromptingSecretService*>(self)->on_call(method, params, invocation);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
            GError**, gpointer self) {
          return static_cast<PromptingSecretService*>(self)->property(property);
        },
        nullptr,
        {}};
    const std::array<std::pair<const char*, int>, 3> objects{
        {{"/org/freedesktop/secrets", 0}, {kPrompt, 1}, {kItem, 2}}};
    for (const auto& [path, interface] : objects) {
      if (g_dbus_connection_register_object(bus, path, node_->interfaces[interface], &vtable, this,
                                            nullptr, nullptr) == 0) {
        return false;
      }
    }
    return true;
  }

  // Object path array holding the single item, or an empty array.
  static GVariant* paths(bool with_item) {
    const char* items[] = {kItem};
    return g_variant_new_objv(items, with_item ? 1 : 0);
  }

  // Item attributes hold kService and the account phone:prompted, so a search for that account
  // matches this item. The service reports no collections.
  GVariant* property(const gchar* name) {
    std::lock_guard lock(mutex_);
    const std::string_view property(name);
    if (property == "Collections") {
      return g_variant_new_objv(nullptr, 0);
    }
    if (property == "Locked") {
      return g_variant_new_boolean(locked_);
    }
    if (property == "Attributes") {
      GVariantBuilder attributes;
      g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
      g_variant_builder_add(&attributes, "{ss}", "service", kService);
      g_variant_builder_add(&attributes, "{ss}", "account", "phone:prompted");
      return g_variant_builder_end(&attributes);
    }
    if (property == "Label") {
      return g_variant_new_string("prompted");
    }
    return g_variant_new_uint64(0);  // Created, Modified
  }

  void on_call(const gchar* name, GVariant* params, GDBusMethodInvocation* invocation) {
    // Calls run under the same mutex as complete(), so locked_ changes only between calls.
    std::lock_guard lock(mutex_);
    const std::string_view method(name);
    if (method == "OpenSession") {
      const gchar* algorithm = nullptr;
      g_variant_get(params, "(&sv)", &algorithm, nullptr);
      // Plain sessions only: libsecret then asks again for one.
      if (std::string_view(algorithm) != "plain") {
        return g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.NotSupported", "plain sessions only");
      }
      return g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@vo)", g_variant_new_variant(g_variant_new_string("")), kSession));
    }
    if (method == "SearchItems") {
      // While locked, the item is listed among the locked results, and after the answer among the
      // unlocked ones.
      return g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ao@ao)", paths(!locked_), paths(locked_)));
    }
    if (method == "Unlock") {
      // While locked, nothing is unlocked at once and the prompt path is returned. Once unlocked,
      // the item is returned with "/" for no prompt.
      return g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@aoo)", paths(!locked_), locked_ ? kPrompt : "/"));
    }
    if (method == "GetSecrets") {
      GVariantBuilder secrets;
      g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
      // While the item is locked, the secrets dictionary is returned empty.
      if (!locked_) {
        g_variant_builder_add(
            &secrets, "{o(o@ay@ays)}", kItem, kSession,
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret_.data(), secret_.size(), 1),
            "application/octet-stream");
      }
      return g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&secrets)));
    }
    if (method == "Prompt") {
      // Counted so the test can check that a single read raised exactly one prompt.
      ++prompts_;
      // The person takes their time with the password (or closes the dialog).
      GSource* answer = g_timeout_source_new(static_cast<guint>(answer_after_.count()));
      g_source_set_callback(
          answer,
          +[](gpointer self) {
            static_cast<PromptingSecretService*>(self)->complete();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(answer, service_.context());
      g_source_unref(answer);
      // Prompt returns at once; the answer arrives later, as the Completed signal sent by
      // complete().
      return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);  // Dismiss
  }

  // An answered prompt unlocks the item; a dismissed one leaves it locked. Completed carries the
  // dismissed flag and the paths that were unlocked.
  void complete() {
    std::lock_guard lock(mutex_);
    locked_ = dismiss_;
    g_dbus_connection_emit_signal(
        service_.connection(), nullptr, kPrompt, "org.freedesktop.Secret.Prompt", "Completed",
        g_variant_new("(b@v)", dismiss_, g_variant_new_variant(paths(!dismiss_))), nullptr);
  }

  Bytes secret_;
  std::chrono::milliseconds answer_after_;
  bool dismiss_;
  std::mutex mutex_;
  bool locked_ = true;
  int prompts_ = 0;
  // Freed with g_dbus_node_info_unref; the interface pointers registered in add_objects come from
  // this node.
  std::unique_ptr<GDBusNodeInfo, void (*)(GDBusNodeInfo*)> node_;
  // Last: its thread serves the members above, and stops first.
  testing::BusServiceThread service_;
};

// A locked keyring at login: reading a key raises the unlock prompt, and the person may take
// longer than the service's answer limit to type the password. The call waits for their answer;
// a dismissed prompt leaves the key locked, which is a failure and not a timeout.
TEST(SecretServicePromptTest, ACallWaitsForThePersonsAnswerToItsUnlockPrompt) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no session bus";
  }
  // The answer comes after four times the call limit, 2000 ms against 500 ms, so a call that gave
  // up at its limit would end far too early.
  constexpr auto kLimit = 500ms;
  constexpr auto kAnswerAfter = 4 * kLimit;
  for (const bool dismissed : {false, true}) {
    SCOPED_TRACE(dismissed ? "dismissed" : "answered");
    PromptingSecretService service(key_bytes(9), kAnswerAfter, dismissed);
    ASSERT_TRUE(service.owned());
    ::setenv("SECRET_SERVICE_BUS_NAME", PromptingSecretService::kBusName, 1);
    auto opened = platform::open_secret_service(kLimit);
    ::unsetenv("SECRET_SERVICE_BUS_NAME");
    ASSERT_TRUE(opened) << opened.error().text();

    const auto start = std::chrono::steady_clock::now();
    const auto read = (*opened)->get(kService, "phone:prompted");
    // Taking at least kAnswerAfter shows the read waited for the answer beyond its own limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kAnswerAfter);
    EXPECT_EQ(service.prompts(), 1);
    if (dismissed) {
      ASSERT_FALSE(read);
      // A dismissed prompt gives the keyring-locked error, not timed_out.
      EXPECT_EQ(read.error().code, platform::keyring_locked_error()) << read.error().text();
    } else {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, key_bytes(9));
    }
  }
}

// Each case runs in a fresh process, as the session bus connection is made once per process. Needs
// no running service.
TEST(SecretServiceOpenTest, FailsWithoutAServiceToTalkTo) {
  struct Case {
    const char* what;
    const char* variable;
    const char* value;
  };
  // One case points the session bus at a socket path that does not exist; the other names a bus
  // name nobody owns.
  constexpr std::array kCases = {
      Case{"no session bus", "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ruskel-bus"},
      Case{"no owner of the service's name", "SECRET_SERVICE_BUS_NAME", "org.ruskel.Test.Nobody"},
  };
  // The threadsafe style starts each child by re-executing the test binary instead of forking this
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The child exits 0 only if the open fails with an error other than timed_out. _Exit skips
    // destructors and atexit handlers.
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
  // A failure is recorded and 0 returned; the test then stops at its pid check.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return 0;
  }
  // The bus daemon reports the process ID of the connection that owns the Secret Service name; -1
  // uses the default call timeout.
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
  // SIGSTOP on construction and SIGCONT on destruction, so the service runs again when the scope
  // ends, even after a failed expectation.
  explicit Frozen(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Frozen() { ::kill(pid_, SIGCONT); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

 private:
  pid_t pid_;
};

// A failed ASSERT_FALSE returns only from this helper, not from the calling test.
template <typename T>
void expect_timed_out(const Result<T>& result) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, make_error_code(Errc::timed_out)) << result.error().text();
}

TEST_F(SecretServiceTest, CallsGiveUpWhenTheServiceStopsAnswering) {
  auto opened = platform::open_secret_service(500ms);
  ASSERT_TRUE(opened) << opened.error().text();
  auto keychain = *opened;
  // The running Secret Service's process; 0 means it could not be found.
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
  // Removes the item the frozen write might have left once the service resumed.
  EXPECT_TRUE(keychain->remove(kService, "phone:frozen"));
}

}  // namespace
}  // namespace ruskel
