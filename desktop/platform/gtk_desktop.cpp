/*
 * Carries out the Desktop operations with GTK. Window calls are queued onto the main thread with
 * run_on_main and do nothing until create_window has made the window; the folder picker and the
 * clipboard run there too. Notifications, opening paths and quitting go straight to the notifier,
 * the opener and the application. Trays live in a map keyed by id behind a mutex, so tray() may be
 * called from any thread.
 */
#include "desktop/platform/gtk_desktop.h"

#include <gtk/gtk.h>

#include "desktop/platform/clipboard.h"
#include "desktop/platform/opener.h"

namespace ruskel::platform {

GtkDesktop::GtkDesktop(Application& app, const std::string& app_name, const std::string& app_id)
    : app_(app), notifier_(app_name, app_id, app_id) {}

void GtkDesktop::create_window(const WindowSettings& settings, const AssetTable& assets,
                               std::function<bool(BridgeCall)> handler,
                               std::function<void()> close_requested) {
  window_ = std::make_unique<MainWindow>(app_.native(), settings, assets, std::move(handler),
                                         std::move(close_requested));
  window_->load();
}

void GtkDesktop::show_window() {
  run_on_main([this] {
    if (window_) {
      window_->show();
    }
  });
}

void GtkDesktop::show_window_when_painted() {
  run_on_main([this] {
    if (window_) {
      window_->show_when_painted();
    }
  });
}

void GtkDesktop::hide_window() {
  run_on_main([this] {
    if (window_) {
      window_->hide();
    }
  });
}

// Not wrapped in run_on_main, since MainWindow::emit queues its own work on the main thread.
void GtkDesktop::emit(const std::string& channel, const std::string& payload_json) {
  if (window_) {
    window_->emit(channel, payload_json);
  }
}

void GtkDesktop::pick_folder(const std::string& title,
                             const std::optional<std::filesystem::path>& start_folder,
                             std::function<void(std::optional<FolderDialogAnswer>)> done) {
  // title and start_folder are copied into the lambda because it runs later, when the caller's
  // references may be gone; mutable lets done be moved on to the picker.
  run_on_main([this, title, start_folder, done = std::move(done)]() mutable {
    // With no window yet the picker has no parent and so opens without being modal.
    FolderDialogOptions options{title, start_folder, window_ ? window_->native() : nullptr};
    platform::pick_folder(options, std::move(done));
  });
}

void GtkDesktop::copy_text(const std::string& text, std::function<void(Result<void>)> done) {
  run_on_main([text, done = std::move(done)] { done(write_clipboard_text(text)); });
}

void GtkDesktop::notify(const std::string& title, const std::string& body,
                        std::function<void(Result<void>)> done) {
  notifier_.show(title, body, std::move(done));
}

Result<void> GtkDesktop::open_path(const std::filesystem::path& path) {
  return platform::open_path(path);
}

Result<void> GtkDesktop::reveal_path(const std::filesystem::path& file) {
  return platform::reveal_path(file);
}

// The desktop keeps the tray only when Tray::create succeeds; on failure nothing is stored and the
// notifier's icon is left as it was.
Result<void> GtkDesktop::create_tray(const std::string& id, const TrayIcon& icon,
                                     const std::string& tooltip,
                                     const std::vector<TrayEntry>& entries,
                                     std::function<void(const std::string&)> on_item) {
  // Asked before the tray adds its icon folder to the theme's search path.
  const bool installed =
      gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon.plain_name.c_str());
  auto tray = Tray::create(id, icon, tooltip, entries, std::move(on_item));
  if (!tray) {
    return fail(std::move(tray).error());
  }
  // A notification service looks an icon name up in the installed themes only: a build that is
  // not installed names the icon file that the tray has written.
  if (!installed) {
    // For a tray icon named status, for example, the notifier is given <tray icon
    // folder>/status.svg.
    notifier_.set_icon((tray_icon_folder(id) / (icon.plain_name + ".svg")).string());
  }
  std::lock_guard lock(trays_mutex_);
  // A second tray under the same id replaces the first, which its unique_ptr then destroys.
  trays_[id] = std::move(*tray);
  return {};
}

Tray* GtkDesktop::tray(const std::string& id) {
  std::lock_guard lock(trays_mutex_);
  const auto found = trays_.find(id);
  return found != trays_.end() ? found->second.get() : nullptr;
}

void GtkDesktop::quit(int status) {
  app_.quit(status);
}

}  // namespace ruskel::platform
