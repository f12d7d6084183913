/*
 * Builds a tray indicator with its menu. The icon files are first written to a folder for the id
 * under the user's runtime folder, and the indicator looks up its icons there. Each menu entry
 * except a separator becomes a GTK menu item whose activation reports the entry's id to on_item.
 * IndicatorTray keeps those items by id, so callers can relabel them or set their marks later. It
 * also switches between the symbolic and the plain icon as TrayHostWatch reports which host draws
 * it. Changes asked from other threads are handed to run_on_main.
 */
#include "desktop/platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>

#include "core/log.h"
#include "desktop/platform/application.h"
#include "desktop/platform/tray_host.h"

namespace ruskel::platform {

namespace {

class GtkTrayItem final : public TrayItem {
 public:
  // Takes its own reference to the widget, so the item stays valid after the menu lets go of it.
  // activate_handler is the id of the click handler that set_checked blocks.
  GtkTrayItem(GtkWidget* widget, gulong activate_handler)
      : widget_(GTK_WIDGET(g_object_ref(widget))), activate_handler_(activate_handler) {}
  ~GtkTrayItem() override { g_object_unref(widget_); }

  // The text is copied into the task, so the caller's string may be gone before the task runs.
  void set_text(const std::string& text) override {
    run_on_main(
        [widget = widget_, text] { gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str()); });
  }

  void set_checked(bool checked) override {
    // Only check entries have a mark, so on a plain item the call does nothing.
    if (!GTK_IS_CHECK_MENU_ITEM(widget_)) {
      return;
    }
    run_on_main([widget = widget_, handler = activate_handler_, checked] {
      // Setting the mark activates the item; that is not a click.
      g_signal_handler_block(widget, handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
      g_signal_handler_unblock(widget, handler);
    });
  }

 private:
  GtkWidget* widget_;
  gulong activate_handler_;
};

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(AppIndicator* indicator, TrayIcon icon, std::string tooltip,
                std::function<void(const std::string&)> on_item)
      : indicator_(indicator),
        icon_(std::move(icon)),
        tooltip_(std::move(tooltip)),
        on_item_(std::move(on_item)),
        host_watch_([this](TrayHost host) { host_changed(host); }) {}
  ~IndicatorTray() override { g_object_unref(indicator_); }

  // Gives null for an id that was never added, and separators are never added.
  std::shared_ptr<TrayItem> item(const std::string& id) override {
    const auto found = items_.find(id);
    return found != items_.end() ? found->second : nullptr;
  }

  void set_tooltip(const std::string& text) override {
    // tooltip_ is changed in the same task that sets the title, so host_changed always reuses the
    // text that is current on the main thread.
    run_on_main([this, text] {
      tooltip_ = text;
      app_indicator_set_title(indicator_, text.c_str());
    });
  }

  // A repeated id replaces the earlier item in the map, but both widgets stay in the menu and
  // report the same id.
  void add(const std::string& id, std::shared_ptr<TrayItem> entry) {
    items_[id] = std::move(entry);
  }
  void clicked(const std::string& id) const { on_item_(id); }

 private:
  // Main thread.
  void host_changed(TrayHost host) {
    // A StatusNotifier host gets the symbolic icon, and a system tray or no host gets the plain
    // one. The tooltip goes along as the icon's description.
    const auto& name = host == TrayHost::status_notifier ? icon_.symbolic_name : icon_.plain_name;
    app_indicator_set_icon_full(indicator_, name.c_str(), tooltip_.c_str());
    const auto log = log::get("ruskel_companion_lib");
    switch (host) {
      case TrayHost::none:
        log->warn(
            "no tray host: the tray icon cannot be shown (no StatusNotifier host and no system "
            "tray); start Ruskel again to show its window, and press Ctrl+Q in it to quit");
        break;
      case TrayHost::status_notifier:
        log->info("tray icon shown by a StatusNotifier host");
        break;
      case TrayHost::system_tray:
        log->info("tray icon shown in the system tray");
        break;
    }
  }

  AppIndicator* indicator_;
  TrayIcon icon_;
  std::string tooltip_;  // main thread
  std::function<void(const std::string&)> on_item_;
  std::map<std::string, std::shared_ptr<TrayItem>> items_;
  TrayHostWatch host_watch_;  // last: its first report may come during construction
};

// Data for one item's activate handler. GTK frees it through the destroy notify when the handler
// goes away.
struct Click {
  IndicatorTray* tray;
  std::string id;
};

// An existing folder is reused and files of the same name are overwritten. The first file that
// cannot be written ends the loop with an error, and the files written before it stay.
Result<std::filesystem::path> write_icons(const std::string& id, const TrayIcon& icon) {
  const std::filesystem::path folder = tray_icon_folder(id);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return fail(ec, "could not create " + folder.string());
  }
  for (const auto& [name, bytes] : icon.files) {
    const auto file = folder / name;
    GError* error = nullptr;
    if (!g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(bytes.data()),
                             static_cast<gssize>(bytes.size()), &error)) {
      std::string text = error->message;
      g_clear_error(&error);
      return fail(Errc::other, "could not write the tray icon: " + text);
    }
  }
  return folder;
}

}  // namespace

// A folder of its own in the runtime folder.
std::filesystem::path tray_icon_folder(const std::string& id) {
  return std::filesystem::path(g_get_user_runtime_dir()) / id;
}

Result<std::unique_ptr<Tray>> Tray::create(const std::string& id, const TrayIcon& icon,
                                           const std::string& tooltip,
                                           const std::vector<TrayEntry>& entries,
                                           std::function<void(const std::string&)> on_item) {
  // Done first, so a failure returns before any indicator or menu exists.
  auto folder = write_icons(id, icon);
  if (!folder) {
    return fail(std::move(folder).error());
  }
  // Where no panel hosts indicators, the indicator falls back to a tray icon that looks for the
  // icon folder in the default theme's search path and reads past the end of that list when the
  // folder is missing from it: so it is put there first.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder->c_str());
  // The plain icon until a StatusNotifier host is known to draw the symbolic one.
  AppIndicator* indicator = app_indicator_new(id.c_str(), icon.plain_name.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Icon names given to the indicator resolve against the files written above.
  app_indicator_set_icon_theme_path(indicator, folder->c_str());
  app_indicator_set_icon_full(indicator, icon.plain_name.c_str(), tooltip.c_str());
  // The host watch starts inside this constructor and may set the icon before the menu exists.
  auto tray = std::make_unique<IndicatorTray>(indicator, icon, tooltip, std::move(on_item));

  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : entries) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case TrayEntry::Kind::separator:
        widget = gtk_separator_menu_item_new();
        break;
      case TrayEntry::Kind::check:
        widget = gtk_check_menu_item_new_with_label(entry.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        break;
      case TrayEntry::Kind::item:
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(widget, entry.enabled);
    // Separators get no handler and no TrayItem.
    if (entry.kind != TrayEntry::Kind::separator) {
      const gulong handler = g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            const auto* click = static_cast<Click*>(data);
            click->tray->clicked(click->id);
          }),
          new Click{tray.get(), entry.id},
          +[](gpointer data, GClosure*) { delete static_cast<Click*>(data); }, GConnectFlags{});
      // The handler id is kept so that set_checked can block it while it sets the mark in code.
      tray->add(entry.id, std::make_shared<GtkTrayItem>(widget, handler));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  // GTK 3 menu items start hidden, so without this the menu would show no entries.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_title(indicator, tooltip.c_str());
  // A new indicator is passive, which keeps it hidden; setting it active shows the icon.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace ruskel::platform
