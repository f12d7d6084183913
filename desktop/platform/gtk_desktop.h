#pragma once

// The desktop facilities backed by GTK, WebKitGTK, AppIndicator, libnotify and GIO.

#include <map>
#include <memory>
#include <mutex>

#include "desktop/platform/application.h"
#include "desktop/platform/desktop.h"
#include "desktop/platform/main_window.h"
#include "desktop/platform/notifier.h"

namespace ruskel::platform {

class GtkDesktop final : public Desktop {
 public:
  // app_id: the installed launcher and icon name, which notifications carry.
  GtkDesktop(Application& app, const std::string& app_name, const std::string& app_id);

  // Creates the main window, hidden, with the page loading. Main thread, once.
  void create_window(const WindowSettings& settings, const AssetTable& assets,
                     std::function<bool(BridgeCall)> handler,
                     std::function<void()> close_requested);

  void show_window() override;
  void show_window_when_painted() override;
  void hide_window() override;
  void emit(const std::string& channel, const std::string& payload_json) override;
  void pick_folder(const std::string& title,
                   const std::optional<std::filesystem::path>& start_folder,
                   std::function<void(std::optional<FolderDialogAnswer>)> done) override;
  void copy_text(const std::string& text, std::function<void(Result<void>)> done) override;
  void notify(const std::string& title, const std::string& body,
              std::function<void(Result<void>)> done) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  Result<void> reveal_path(const std::filesystem::path& file) override;
  Result<void> create_tray(const std::string& id, const TrayIcon& icon, const std::string& tooltip,
                           const std::vector<TrayEntry>& entries,
                           std::function<void(const std::string&)> on_item) override;
  Tray* tray(const std::string& id) override;
  void quit(int status) override;

 private:
  Application& app_;
  Notifier notifier_;
  std::unique_ptr<MainWindow> window_;  // set once on the main thread before any other use
  std::mutex trays_mutex_;
  std::map<std::string, std::unique_ptr<Tray>> trays_;
};

}  // namespace ruskel::platform
