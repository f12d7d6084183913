#include "desktop/platform/notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace ruskel::platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
// A hung service holds the queue at most this long for each notification.
constexpr int kCallTimeoutMs = 10000;

struct Note {
  std::string title;
  std::string body;
  std::function<void(Result<void>)> done;
};

Unexpected fail_gerror(GError* error) {
  std::string text = error != nullptr ? error->message : "the notification service failed";
  g_clear_error(&error);
  return fail(Errc::other, std::move(text));
}

}  // namespace

// Filled from any thread under the mutex, emptied on the main loop one note at a time.
struct Notifier::Queue : std::enable_shared_from_this<Queue> {
  std::string app_name;
  std::string desktop_entry;
  std::mutex mutex;
  std::string icon;  // under the mutex
  std::deque<Note> waiting;
  bool sending = false;  // a note is on its way; the main loop takes the next one after it

  // Main loop only.
  GDBusConnection* bus = nullptr;
  std::optional<bool> body_markup;
  Note current;

  Queue(std::string app, std::string entry, std::string icon_name)
      : app_name(std::move(app)), desktop_entry(std::move(entry)), icon(std::move(icon_name)) {}
  ~Queue() {
    if (bus != nullptr) {
      g_object_unref(bus);
    }
  }

  void add(Note note) {
    bool full = false;
    bool start = false;
    {
      std::lock_guard lock(mutex);
      full = waiting.size() >= kMaxQueuedNotifications;
      if (!full) {
        waiting.push_back(std::move(note));
        start = !std::exchange(sending, true);
      }
    }
    if (full) {
      return note.done(fail(Errc::other, "too many notifications are waiting for the service"));
    }
    if (start) {
      // An idle source, never a direct call: the D-Bus work stays off the caller's thread.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          +[](gpointer self) -> gboolean {
            (*static_cast<std::shared_ptr<Queue>*>(self))->send_next();
            return G_SOURCE_REMOVE;
          },
          keep(), release);
    }
  }

  // The queue stays alive while a callback of the main loop may still reach it.
  gpointer keep() { return new std::shared_ptr<Queue>(shared_from_this()); }
  static void release(gpointer self) { delete static_cast<std::shared_ptr<Queue>*>(self); }
  static std::shared_ptr<Queue> take(gpointer self) {
    std::unique_ptr<std::shared_ptr<Queue>> owned(static_cast<std::shared_ptr<Queue>*>(self));
    return *owned;
  }

  void send_next() {
    {
      std::lock_guard lock(mutex);
      if (waiting.empty()) {
        sending = false;
        return;
      }
      current = std::move(waiting.front());
      waiting.pop_front();
    }
    if (bus != nullptr) {
      return with_bus();
    }
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer self) {
          const auto queue = take(self);
          GError* error = nullptr;
          queue->bus = g_bus_get_finish(result, &error);
          if (queue->bus == nullptr) {
            return queue->finish(fail_gerror(error));
          }
          queue->with_bus();
        },
        keep());
  }

  // The service reads the body as markup or as plain text, as it says once; a markup reader gets
  // it escaped, so that names from a phone show as they are and cannot add links or images.
  void with_bus() {
    if (body_markup) {
      return notify();
    }
    call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), [](Queue& queue, GVariant* reply) {
      const gchar** caps = nullptr;
      g_variant_get(reply, "(^a&s)", &caps);
      bool markup = false;
      for (const gchar** cap = caps; cap != nullptr && *cap != nullptr; ++cap) {
        markup = markup || g_strcmp0(*cap, "body-markup") == 0;
      }
      g_free(caps);
      queue.body_markup = markup;
      queue.notify();
    });
  }

  // Calls a method of the service; `answered` gets its reply, a failed call ends the current note
  // with the error.
  void call(const char* method, GVariant* params, const GVariantType* reply_type,
            void (*answered)(Queue&, GVariant*)) {
    struct Pending {
      std::shared_ptr<Queue> queue;
      void (*answered)(Queue&, GVariant*);
    };
    g_dbus_connection_call(
        bus, kService, kObjectPath, kService, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply == nullptr) {
            return pending->queue->finish(fail_gerror(error));
          }
          pending->answered(*pending->queue, reply);
          g_variant_unref(reply);
        },
        new Pending{shared_from_this(), answered});
  }

  void notify() {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(desktop_entry.c_str()));
    g_variant_builder_add(&hints, "{sv}", "sender-pid",
                          g_variant_new_int64(static_cast<gint64>(::getpid())));
    gchar* body = *body_markup ? g_markup_escape_text(current.body.c_str(), -1)
                               : g_strdup(current.body.c_str());
    const gchar* const no_actions[] = {nullptr};
    std::string app_icon;
    {
      std::lock_guard lock(mutex);
      app_icon = icon;
    }
    GVariant* params =
        g_variant_new("(susss^as@a{sv}i)", app_name.c_str(), 0U, app_icon.c_str(),
                      current.title.c_str(), body, no_actions, g_variant_builder_end(&hints), -1);
    g_free(body);
    call("Notify", params, G_VARIANT_TYPE("(u)"),
         [](Queue& queue, GVariant*) { queue.finish({}); });
  }

  void finish(Result<void> result) {
    auto done = std::move(current.done);
    current = {};
    done(std::move(result));
    send_next();
  }
};

Notifier::Notifier(std::string app_name, std::string desktop_entry, std::string icon_name)
    : queue_(std::make_shared<Queue>(std::move(app_name), std::move(desktop_entry),
                                     std::move(icon_name))) {}

Notifier::~Notifier() = default;

void Notifier::set_icon(std::string icon) {
  std::lock_guard lock(queue_->mutex);
  queue_->icon = std::move(icon);
}

void Notifier::show(const std::string& title, const std::string& body,
                    std::function<void(Result<void>)> done) {
  queue_->add(Note{title, body, std::move(done)});
}

}  // namespace ruskel::platform
