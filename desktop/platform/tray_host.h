#pragma once

// Whether the desktop has anything that shows a tray icon: a StatusNotifier host (registered with
// the org.kde.StatusNotifierWatcher on the session bus) or an X11 system tray (the owner of the
// _NET_SYSTEM_TRAY_S<screen> selection). Stock GNOME has neither.

#include <functional>
#include <memory>

namespace ruskel::platform {

enum class TrayHost { none, status_notifier, system_tray };

// Watches both kinds of host from construction on. Main thread only.
class TrayHostWatch {
 public:
  // on_change gets the host first once both kinds have been looked for, then after each change.
  explicit TrayHostWatch(std::function<void(TrayHost)> on_change);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruskel::platform
