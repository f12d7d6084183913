#pragma once

// The tray icon with its menu, through an Ayatana AppIndicator (a StatusNotifierItem with its menu
// exported over D-Bus, or an icon in the X11 system tray where no StatusNotifier host runs).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace ruskel::platform {

struct TrayEntry {
  enum class Kind { item, check, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
};

// One menu item whose text or check mark changes later; the setters are safe on any thread.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual void set_text(const std::string& text) = 0;
  virtual void set_checked(bool checked) = 0;
};

// The tray's icon, found by name in the icon theme. A StatusNotifier host draws the symbolic icon
// in the panel's own colour; the X11 system tray draws icons as they are, so it gets the plain
// one, which shows on dark and light panels alike.
struct TrayIcon {
  std::string symbolic_name;
  std::string plain_name;
  // SVG files, by file name, that the desktop finds the names in when they are not installed.
  std::vector<std::pair<std::string, ByteView>> files;
};

// The folder into which the tray with this id writes its icon files (TrayIcon::files), where the
// desktop finds them by name when they are not installed.
std::filesystem::path tray_icon_folder(const std::string& id);

class Tray {
 public:
  // Builds the icon and its menu on the main thread. on_item gets the id of a clicked item.
  // Whether a tray host shows the icon is watched from then on and logged when it changes.
  static Result<std::unique_ptr<Tray>> create(const std::string& id, const TrayIcon& icon,
                                              const std::string& tooltip,
                                              const std::vector<TrayEntry>& entries,
                                              std::function<void(const std::string&)> on_item);
  virtual ~Tray() = default;

  // The item with this id, for later changes; null for an unknown id or a separator.
  virtual std::shared_ptr<TrayItem> item(const std::string& id) = 0;
  // Safe on any thread. Shown as the indicator's title where the desktop shows one.
  virtual void set_tooltip(const std::string& text) = 0;
};

// The application icon and the symbolic tray mark, as installed (SVG).
ByteView app_icon_svg();
ByteView symbolic_icon_svg();

}  // namespace ruskel::platform
