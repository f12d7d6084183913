/*
 * Reports which kind of tray host the desktop has by watching two sources and folding them into
 * one TrayHost. On the session bus, the StatusNotifierWatcher's IsStatusNotifierHostRegistered
 * property is read asynchronously when the watcher's name appears and when one of its signals
 * arrives. On an X11 display, a GDK event filter tracks the owner of the screen's system tray
 * selection. Every answer lands in Impl's fields and passes through update, which stays silent
 * until the bus side has answered once and then reports only changes. Impl lives on the heap, so
 * the pointer each callback holds stays valid until the destructor unhooks it.
 */
#include "desktop/platform/tray_host.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <string>

namespace ruskel::platform {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

}  // namespace

struct TrayHostWatch::Impl {
  std::function<void(TrayHost)> on_change;
  GDBusConnection* bus = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  guint name_watch = 0;
  guint signals = 0;
  bool notifier_known = false;  // the first answer about StatusNotifier hosts has come
  bool notifier_host = false;
  // Set by the first report, so that the first report goes out even when it is none, the value
  // last already holds.
  bool reported = false;
  TrayHost last = TrayHost::none;
#ifdef GDK_WINDOWING_X11
  Display* xdisplay = nullptr;
  Atom selection = 0;
  Atom manager = 0;
  Window owner = 0;  // the system tray's window; 0 while there is none
#endif

  explicit Impl(std::function<void(TrayHost)> changed) : on_change(std::move(changed)) {}

  // Folds both sources into one value, and the StatusNotifier host wins when both exist. With
  // notifier_host false and an X11 owner window, the result is system_tray. Before the bus side's
  // first answer it reports nothing, so the first report already counts both kinds.
  void update() {
    if (!notifier_known) {
      return;
    }
    TrayHost now = notifier_host ? TrayHost::status_notifier : TrayHost::none;
#ifdef GDK_WINDOWING_X11
    if (now == TrayHost::none && owner != 0) {
      now = TrayHost::system_tray;
    }
#endif
    if (!reported || now != last) {
      reported = true;
      last = now;
      on_change(now);
    }
  }

  // Asks the watcher whether a host has registered; its answer replaces what was known.
  void ask_watcher() {
    // Several of these reads may be in flight at once, one per signal. Each reply overwrites
    // notifier_host, and update drops repeats.
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // A cancelled call means the destructor has run and self points at freed memory, so the
          // handler returns before the cast below touches it.
          if (reply == nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;  // the watch is gone
          }
          auto* impl = static_cast<Impl*>(self);
          bool registered = false;
          // A failed call, such as one to a watcher without the property, counts as no host, and
          // so does a value that is not a boolean. Either way the bus side counts as answered.
          if (reply != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            registered =
                g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
          } else {
            g_error_free(error);
          }
          impl->notifier_host = registered;
          impl->notifier_known = true;
          impl->update();
        },
        this);
  }

  // Without a session bus no answer would ever come. The bus side is therefore marked answered
  // with no host, so the constructor's update can report the X11 side at once.
  void watch_bus() {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
      notifier_known = true;
      return;
    }
    // GIO calls one of the two handlers once it knows whether the name has an owner. The first bus
    // answer therefore comes either from the property read or from the vanished handler setting no
    // host.
    name_watch = g_bus_watch_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<Impl*>(self)->ask_watcher();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          auto* impl = static_cast<Impl*>(self);
          impl->notifier_host = false;
          impl->notifier_known = true;
          impl->update();
        },
        this, nullptr);
    // Hosts registering and going away, and the watcher's property changes.
    signals = g_dbus_connection_signal_subscribe(
        bus, nullptr, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
            GVariant*, gpointer self) {
          // The subscription matches every signal on the watcher's path from any sender and
          // interface, so the member is filtered here. A match only starts a fresh property read;
          // the signal's arguments go unused.
          const std::string_view name = member;
          if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered" ||
              name == "PropertiesChanged") {
            static_cast<Impl*>(self)->ask_watcher();
          }
        },
        this, nullptr);
  }

#ifdef GDK_WINDOWING_X11
  // The selection's owner, watched for its end. As a tray icon does it: under a server grab, so
  // the owner cannot go away between the lookup and the watch.
  void find_tray() {
    GdkDisplay* display = gdk_x11_lookup_xdisplay(xdisplay);
    // Errors raised by the X calls below are caught by the trap and ignored when it is popped.
    gdk_x11_display_error_trap_push(display);
    XGrabServer(xdisplay);
    owner = XGetSelectionOwner(xdisplay, selection);
    if (owner != 0) {
      // StructureNotifyMask on the owner makes its DestroyNotify reach the filter, which is how
      // tray_gone is seen.
      XSelectInput(xdisplay, owner, StructureNotifyMask);
    }
    XUngrabServer(xdisplay);
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  // Runs for every X event GDK receives. A MANAGER client message whose second data word is the
  // tray selection announces a new owner, and a DestroyNotify of the recorded owner means the tray
  // has ended. Either way the owner is looked up afresh. GDK_FILTER_CONTINUE lets GDK go on
  // handling every event.
  static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const auto* event = static_cast<XEvent*>(native);
    const bool new_tray = event->type == ClientMessage &&
                          event->xclient.message_type == impl->manager &&
                          static_cast<Atom>(event->xclient.data.l[1]) == impl->selection;
    const bool tray_gone = event->type == DestroyNotify && impl->owner != 0 &&
                           event->xdestroywindow.window == impl->owner;
    if (new_tray || tray_gone) {
      impl->find_tray();
      impl->update();
    }
    return GDK_FILTER_CONTINUE;
  }

  // On a display that is not X11 it returns with xdisplay left null and owner 0. The destructor
  // then removes no filter, and only the bus side counts.
  void watch_x11() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
      return;
    }
    xdisplay = GDK_DISPLAY_XDISPLAY(display);
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    // The selection is per screen: screen 0 gives _NET_SYSTEM_TRAY_S0.
    selection =
        XInternAtom(xdisplay, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    manager = XInternAtom(xdisplay, "MANAGER", False);
    // A new tray announces itself to the root window's structure listeners.
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    gdk_window_set_events(
        root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
    // A null window installs the filter for all windows, the root included.
    gdk_window_add_filter(nullptr, on_x_event, this);
    find_tray();
  }
#endif

  // Cancelling before the unref makes every pending property read finish as cancelled, which the
  // reply handler checks before using self. The signal id is unsubscribed only when a bus was
  // obtained, because signals is set only then.
  ~Impl() {
#ifdef GDK_WINDOWING_X11
    if (xdisplay != nullptr) {
      gdk_window_remove_filter(nullptr, on_x_event, this);
    }
#endif
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (name_watch != 0) {
      g_bus_unwatch_name(name_watch);
    }
    if (bus != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus, signals);
      g_object_unref(bus);
    }
  }
};

// The X11 owner is looked up first so that it is already known when the bus answers. With a
// session bus, the update here returns silently and the first report comes from the first bus
// answer; without one, it reports at once.
TrayHostWatch::TrayHostWatch(std::function<void(TrayHost)> on_change)
    : impl_(std::make_unique<Impl>(std::move(on_change))) {
#ifdef GDK_WINDOWING_X11
  impl_->watch_x11();
#endif
  impl_->watch_bus();
  impl_->update();
}

TrayHostWatch::~TrayHostWatch() = default;

}  // namespace ruskel::platform
