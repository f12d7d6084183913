#pragma once

// A D-Bus service of a test's own, as another process would run it: a connection of its own to a
// bus, served by a thread with its own main context, holding a well-known name.

#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gio/gio.h>

namespace ruskel::testing {

class BusServiceThread {
 public:
  // add_objects runs on the service's thread with its connection, before the name is asked for,
  // and answers whether every object was registered.
  BusServiceThread(const std::string& address, const std::string& bus_name,
                   std::function<bool(GDBusConnection*)> add_objects) {
    std::promise<bool> up;
    auto started = up.get_future();
    thread_ = std::thread([this, address, bus_name, &add_objects, &up] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      up.set_value(bus_ != nullptr && add_objects(bus_) && request_name(bus_name));
      g_main_loop_run(loop_);
      if (bus_ != nullptr) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    owned_ = started.get();
  }
  ~BusServiceThread() {
    g_main_context_invoke(
        context_,
        +[](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  BusServiceThread(const BusServiceThread&) = delete;
  BusServiceThread& operator=(const BusServiceThread&) = delete;

  // Whether the objects are registered and the name is this service's.
  bool owned() const { return owned_; }
  GMainContext* context() const { return context_; }
  GDBusConnection* connection() const { return bus_; }

 private:
  bool request_name(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4U), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    return result == 1;  // the primary owner
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
};

}  // namespace ruskel::testing
