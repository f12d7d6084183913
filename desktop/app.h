#pragma once

// The shell's application: the managed state that set-up stores (the running server, the tray's
// changing items), the desktop facilities and the worker pool on which page commands run. Every
// part of the shell (set-up, tray, events, commands) reaches the engine through it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/autostart.h"
#include "desktop/platform/desktop.h"
#include "desktop/platform/tray.h"
#include "desktop/release.h"

namespace ruskel::server {
class Runtime;
class ServerHandle;
}  // namespace ruskel::server

namespace ruskel::desktop {

inline constexpr char kProductName[] = "Ruskel";
inline constexpr char kPackageName[] = "ruskel-companion";
inline constexpr char kTrayId[] = "ruskel";
inline constexpr char kMainWindow[] = "main";
inline constexpr char kEventChannel[] = "ruskel://event";
inline constexpr char kNavigateChannel[] = "ruskel://navigate";

struct AppState {
  std::shared_ptr<server::ServerHandle> server;
};

struct TrayItems {
  std::shared_ptr<platform::TrayItem> status_item;
  std::shared_ptr<platform::TrayItem> pause_item;
};

struct TrayState {
  std::mutex mutex;
  std::optional<TrayItems> items;
};

class App {
 public:
  App(platform::Desktop& desktop, platform::Autostart login_item, server::Runtime& runtime);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Desktop& desktop() { return desktop_; }
  const platform::Autostart& login_item() const { return login_item_; }

  // Stored once by set-up; a second store is ignored.
  void manage(AppState state);
  // Null until set-up has stored it.
  std::shared_ptr<const AppState> app_state() const;

  void manage_tray(TrayItems items);
  TrayState& tray_state() { return tray_state_; }

  // The asynchronous runtime; page commands run as tasks on its workers.
  server::Runtime& runtime() { return runtime_; }
  // Runs the task on the runtime's workers; nothing waits for it.
  void spawn(std::function<void()> task);

 private:
  platform::Desktop& desktop_;
  platform::Autostart login_item_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<const AppState> state_;
  TrayState tray_state_;
  server::Runtime& runtime_;
};

// RUSKEL_PORT: an unsigned 16-bit decimal with one optional leading "+"; anything else, and an
// unset variable, gives 47821.
std::uint16_t parse_port(const char* value);

// RUSKEL_SECRET_STORE selects the owner-only file exactly when it is "file".
bool wants_file_secrets(const char* value);

// Whether the arguments hold "--hidden" exactly (the program's path included).
bool started_hidden(const std::vector<std::string>& args);

// What the program prints and ends with (status 0) instead of starting: the options for "--help"
// or "-h", the version for "--version", whichever comes first after the program's path. Nothing
// for any other arguments, which the application takes or ignores.
std::optional<std::string> informational_output(const std::vector<std::string>& args);

}  // namespace ruskel::desktop
