#include "desktop/platform/secret_service.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <libsecret/secret.h>

namespace ruskel::platform {
namespace {

using std::chrono::milliseconds;

// Our own schema: the items are addressed by service and account, like generic passwords.
const SecretSchema* item_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.ruskel.Companion.Secret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

Attributes item_attributes(const std::string& service, const std::string& account) {
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), g_strdup(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), g_strdup(account.c_str()));
  return table;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<::SecretService, ObjectUnref>;

// Takes ownership of a GError and keeps its text, which the store's warnings quote.
Error take_error(GError* error) {
  const Errc code =
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? Errc::timed_out : Errc::other;
  Error out{make_error_code(code), error->message};
  g_error_free(error);
  return out;
}

// The waiting side of one call that a password prompt can interrupt: until the prompt is answered
// the caller waits for the person, not for the service; the short limit starts again after it.
class CallWatch {
 public:
  void prompt_started() {
    std::lock_guard lock(mutex_);
    prompting_ = true;
    done_.notify_all();
  }
  void prompt_ended() {
    std::lock_guard lock(mutex_);
    prompting_ = false;
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    done_.notify_all();
  }

 protected:
  // Waits while `pending` holds, a prompt on screen, or the limit has not passed; true when
  // `pending` no longer holds.
  template <typename F>
  bool wait(std::unique_lock<std::mutex>& lock, milliseconds timeout, F&& pending) {
    timeout_ = timeout;
    deadline_ = std::chrono::steady_clock::now() + timeout;
    while (pending()) {
      if (prompting_) {
        done_.wait(lock);
      } else if (done_.wait_until(lock, deadline_) == std::cv_status::timeout && !prompting_ &&
                 std::chrono::steady_clock::now() >= deadline_) {
        return !pending();
      }
    }
    return true;
  }

  std::mutex mutex_;
  std::condition_variable done_;

 private:
  bool prompting_ = false;
  milliseconds timeout_{0};
  std::chrono::steady_clock::time_point deadline_;
};

// Where a call's cancellable keeps its CallWatch, for the prompt hook below.
constexpr char kWatchKey[] = "ruskel-call-watch";

// One asynchronous call: the waiting caller and the loop thread meet here. Whoever lets go last
// frees it, so a caller that gave up never leaves the callback a dangling pointer.
template <typename T>
class PendingCall : public CallWatch {
 public:
  // The call's operation holds a reference to it until its callback, so the watch outlives every
  // prompt the operation raises.
  PendingCall() : cancellable_(g_cancellable_new()) {
    g_object_set_data(G_OBJECT(cancellable_), kWatchKey, static_cast<CallWatch*>(this));
  }
  ~PendingCall() { g_object_unref(cancellable_); }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  void finish(Result<T> result) {
    std::lock_guard lock(mutex_);
    result_.emplace(std::move(result));
    done_.notify_all();
  }

  // Nothing when the service gave no answer within `timeout` (a prompt's time not counted).
  std::optional<Result<T>> wait_for(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!wait(lock, timeout, [this] { return !result_.has_value(); })) {
      return std::nullopt;
    }
    return std::move(result_);
  }

 private:
  GCancellable* cancellable_;
  std::optional<Result<T>> result_;
};

// The Secret Service proxy with a hook on its prompts (an unlock password dialog): the call that
// raised one learns it, through its cancellable, so that it waits for the person's answer.
struct PromptForward {
  CallWatch* watch;
  GAsyncReadyCallback callback;
  gpointer data;
};

SecretServiceClass* parent_service_class = nullptr;

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  auto* watch = cancellable != nullptr
                    ? static_cast<CallWatch*>(g_object_get_data(G_OBJECT(cancellable), kWatchKey))
                    : nullptr;
  if (watch == nullptr) {
    return parent_service_class->prompt_async(self, prompt, return_type, cancellable, callback,
                                              data);
  }
  watch->prompt_started();
  parent_service_class->prompt_async(
      self, prompt, return_type, cancellable,
      +[](GObject* source, GAsyncResult* result, gpointer forward_data) {
        std::unique_ptr<PromptForward> forward(static_cast<PromptForward*>(forward_data));
        forward->watch->prompt_ended();
        forward->callback(source, result, forward->data);
      },
      new PromptForward{watch, callback, data});
}

GType prompting_service_type() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "RuskelPromptingSecretService", sizeof(SecretServiceClass),
      +[](gpointer klass, gpointer) {
        parent_service_class = static_cast<SecretServiceClass*>(g_type_class_peek_parent(klass));
        static_cast<SecretServiceClass*>(klass)->prompt_async = prompt_async;
      },
      sizeof(SecretService), nullptr, GTypeFlags{});
  return type;
}

template <typename T>
using Finish = Result<T> (*)(GObject* source, GAsyncResult* result);

template <typename T, Finish<T> finish>
void on_ready(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<PendingCall<T>>> call(
      static_cast<std::shared_ptr<PendingCall<T>>*>(data));
  (*call)->finish(finish(source, result));
}

// Starts a libsecret call with its cancellable, callback and callback data.
using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// A GMainContext run by a thread of its own. libsecret's calls start and finish there, so a
// caller can stop waiting at any moment (a password prompt nobody answers) and the call is simply
// cancelled, while the proxy's signals keep being served.
class LoopThread {
 public:
  LoopThread()
      : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)), thread_([this] {
          g_main_context_push_thread_default(context_);
          g_main_loop_run(loop_);
          // GDBus releases a finished proxy's signal subscriptions through callbacks queued here.
          while (g_main_context_iteration(context_, FALSE)) {
          }
          g_main_context_pop_thread_default(context_);
        }) {}

  ~LoopThread() {
    invoke([loop = loop_] { g_main_loop_quit(loop); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs `task` on the loop thread, after everything handed over before it.
  void invoke(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  // Starts a call on the loop thread and waits at most `timeout` for the service (however long a
  // prompt that it raises stays open); then it is cancelled.
  template <typename T, Finish<T> finish>
  Result<T> call(milliseconds timeout, Start start) {
    auto pending = std::make_shared<PendingCall<T>>();
    invoke([pending, start = std::move(start)] {
      start(pending->cancellable(), &on_ready<T, finish>,
            new std::shared_ptr<PendingCall<T>>(pending));
    });
    if (auto result = pending->wait_for(timeout)) {
      return std::move(*result);
    }
    g_cancellable_cancel(pending->cancellable());
    return fail(Errc::timed_out, "the Secret Service did not answer within " +
                                     std::to_string(timeout.count()) + " ms");
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

Result<ServicePtr> finish_open(GObject*, GAsyncResult* result) {
  GError* error = nullptr;
  ::SecretService* service = secret_service_open_finish(result, &error);
  if (service == nullptr) {
    return fail(take_error(error));
  }
  return ServicePtr(service);
}

// The items that match, unlocked on the way when their keyring was locked (which may raise a
// password prompt). A match that stays locked is a failure: its secret exists but cannot be read,
// and reporting it as absent would make callers replace or forget it.
Result<std::optional<Bytes>> finish_search(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  GList* items = secret_service_search_finish(SECRET_SERVICE(source), result, &error);
  if (error != nullptr) {
    return fail(take_error(error));
  }
  std::optional<Bytes> found;
  for (GList* it = items; it != nullptr && !found; it = it->next) {
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(it->data));
    if (value != nullptr) {
      gsize length = 0;
      const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
      found.emplace(data, data + length);
      secret_value_unref(value);
    }
  }
  const bool matched = items != nullptr;
  g_list_free_full(items, g_object_unref);
  if (matched && !found) {
    return fail(keyring_locked_error(),
                "the Secret Service's keyring that holds the key is locked");
  }
  return found;
}

Result<void> finish_store(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  if (!secret_service_store_finish(SECRET_SERVICE(source), result, &error)) {
    return fail(take_error(error));
  }
  return {};
}

Result<void> finish_clear(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  // False without an error: there was no such item, which counts as deleted.
  if (!secret_service_clear_finish(SECRET_SERVICE(source), result, &error) && error != nullptr) {
    return fail(take_error(error));
  }
  return {};
}

class SecretServiceKeychain final : public secrets::Keychain {
 public:
  SecretServiceKeychain(std::unique_ptr<LoopThread> loop, ServicePtr proxy, milliseconds timeout)
      : loop_(std::move(loop)), proxy_(proxy.release()), timeout_(timeout) {}

  ~SecretServiceKeychain() override {
    // Released on the loop thread, after every call started before.
    loop_->invoke([proxy = proxy_] { g_object_unref(proxy); });
  }

  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  Result<std::optional<Bytes>> get(const std::string& service,
                                   const std::string& account) override {
    return loop_->call<std::optional<Bytes>, finish_search>(
        timeout_, [proxy = proxy_, service, account](GCancellable* cancellable,
                                                     GAsyncReadyCallback ready, gpointer data) {
          secret_service_search(
              proxy, item_schema(), item_attributes(service, account).get(),
              static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
              cancellable, ready, data);
        });
  }

  Result<void> set(const std::string& service, const std::string& account, ByteView data) override {
    return loop_->call<void, finish_store>(
        timeout_, [proxy = proxy_, service, account, bytes = Bytes(data.begin(), data.end())](
                      GCancellable* cancellable, GAsyncReadyCallback ready, gpointer call) {
          SecretValue* value =
              secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                               static_cast<gssize>(bytes.size()), "application/octet-stream");
          const std::string label = service + " " + account;
          secret_service_store(proxy, item_schema(), item_attributes(service, account).get(),
                               SECRET_COLLECTION_DEFAULT, label.c_str(), value, cancellable, ready,
                               call);
          secret_value_unref(value);
        });
  }

  Result<void> remove(const std::string& service, const std::string& account) override {
    return loop_->call<void, finish_clear>(
        timeout_, [proxy = proxy_, service, account](GCancellable* cancellable,
                                                     GAsyncReadyCallback ready, gpointer data) {
          secret_service_clear(proxy, item_schema(), item_attributes(service, account).get(),
                               cancellable, ready, data);
        });
  }

 private:
  // Declared first so that it is destroyed last: the proxy's release is queued on it.
  std::unique_ptr<LoopThread> loop_;
  ::SecretService* proxy_;
  milliseconds timeout_;
};

}  // namespace

std::error_code keyring_locked_error() {
  static const struct : std::error_category {
    const char* name() const noexcept override { return "secret service"; }
    std::string message(int) const override { return "the keyring is locked"; }
  } category;
  return {1, category};
}

Result<std::shared_ptr<secrets::Keychain>> open_secret_service(milliseconds timeout) {
  auto loop = std::make_unique<LoopThread>();
  // Opening a session proves that a service answers on the bus, not merely that a bus exists.
  auto proxy = loop->call<ServicePtr, finish_open>(
      timeout, [](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        secret_service_open(prompting_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                            cancellable, ready, data);
      });
  if (!proxy) {
    return fail(std::move(proxy).error());
  }
  return std::shared_ptr<secrets::Keychain>(
      std::make_shared<SecretServiceKeychain>(std::move(loop), std::move(*proxy), timeout));
}

}  // namespace ruskel::platform
