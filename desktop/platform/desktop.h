#pragma once

// The desktop facilities the shell drives: the main window, the page's event channels, the folder
// picker, the clipboard, notifications, the opener and the tray. The application backs them with
// GTK (GtkDesktop); tests without a display back them with their own.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "desktop/platform/folder_dialog.h"
#include "desktop/platform/tray.h"

namespace ruskel::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Window operations; safe on any thread, carried out on the main thread.
  virtual void show_window() = 0;
  // Shows the window once its page has painted its first screen with its data (a few seconds at
  // most later), so that the window does not appear empty or with "Starting…" alone; as
  // show_window() when the page has painted it already.
  virtual void show_window_when_painted() = 0;
  virtual void hide_window() = 0;
  // Sends one event to the page in the main window; safe on any thread, never waits.
  virtual void emit(const std::string& channel, const std::string& payload_json) = 0;

  // Opens the folder picker on the main thread, attached to the main window; done is called once,
  // from any thread, with no answer when the picker went away without one.
  virtual void pick_folder(const std::string& title,
                           const std::optional<std::filesystem::path>& start_folder,
                           std::function<void(std::optional<FolderDialogAnswer>)> done) = 0;
  // Puts the text on the clipboard; done is called once, from any thread.
  virtual void copy_text(const std::string& text, std::function<void(Result<void>)> done) = 0;

  // Hands one notification to the notification service; never waits for it. done is called
  // once, from any thread, with the service's answer.
  virtual void notify(const std::string& title, const std::string& body,
                      std::function<void(Result<void>)> done) = 0;
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;
  virtual Result<void> reveal_path(const std::filesystem::path& file) = 0;

  // Builds the tray icon, which the desktop keeps under its id.
  virtual Result<void> create_tray(const std::string& id, const TrayIcon& icon,
                                   const std::string& tooltip,
                                   const std::vector<TrayEntry>& entries,
                                   std::function<void(const std::string&)> on_item) = 0;
  // The tray icon with this id, or null.
  virtual Tray* tray(const std::string& id) = 0;

  // Ends the application with this status; safe on any thread.
  virtual void quit(int status) = 0;
};

}  // namespace ruskel::platform
