/*
 * Builds the tray menu from an engine snapshot and keeps its status line, pause mark and tooltip
 * current. build_tray needs the app state already stored. It creates the tray through the desktop
 * and keeps the status and pause items in the app's tray state, which refresh_tray later reads
 * under that state's mutex. Menu clicks arrive as item ids in on_tray_menu_event and become window
 * or engine actions, and closing the main window only hides it.
 */
#include "desktop/tray.h"

#include <vector>

#include "core/server/server.h"
#include "core/util.h"

namespace ruskel::desktop {

namespace {

std::string tooltip(const std::string& status) {
  return std::string(kProductName) + " · " + status;
}

}  // namespace

std::string status_text(const companion::Snapshot& snapshot) {
  // The two special statuses are matched first; any other status reads as ready.
  if (snapshot.status == "folder_unavailable") {
    return "Folder missing";
  }
  if (snapshot.status == "paused") {
    return "Paused";
  }
  return "Ready · Saving to " + shorten_middle(snapshot.folder_label, kTrayLabelChars);
}

std::string shorten_middle(std::string_view text, std::size_t max_chars) {
  // Offsets are collected so that the cut falls on character boundaries, counting code points
  // rather than bytes.
  std::vector<std::size_t> starts;  // where each character begins
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    util::next_char(text, pos);
  }
  if (starts.size() <= max_chars) {
    return std::string(text);
  }
  if (max_chars == 0) {
    return {};
  }
  // The start keeps the extra character when the two halves cannot be equal.
  const std::size_t tail = (max_chars - 1) / 2;
  const std::size_t head = max_chars - 1 - tail;
  std::string out(text.substr(0, starts[head]));
  out += "…";
  // With max_chars 1 or 2, tail is 0 and starts[starts.size()] would be out of range, so only the
  // head and the ellipsis remain: "…" or "a…".
  if (tail > 0) {
    out += text.substr(starts[starts.size() - tail]);
  }
  return out;
}

Result<void> build_tray(App& app) {
  const auto state = app.app_state();
  const auto snapshot = state->server->companion()->snapshot();
  const auto status = status_text(snapshot);
  using Kind = platform::TrayEntry::Kind;
  // The status item is disabled, so it shows as a label that cannot be clicked; it still has an id
  // so that its text can be changed later.
  const std::vector<platform::TrayEntry> entries{
      {Kind::item, "status", status, false, false},
      {Kind::separator, "", "", true, false},
      {Kind::item, "open", "Open Ruskel", true, false},
      {Kind::item, "pair", "Pair a phone…", true, false},
      {Kind::check, "pause", "Pause receiving", true, snapshot.paused},
      {Kind::separator, "", "", true, false},
      {Kind::item, "quit", "Quit Ruskel", true, false},
  };
  // Both icons go with the tray as files named after their icon names, so the desktop can find
  // them when they are not installed.
  const platform::TrayIcon icon{
      kSymbolicIconName,
      kIconName,
      {{std::string(kSymbolicIconName) + ".svg", platform::symbolic_icon_svg()},
       {std::string(kIconName) + ".svg", platform::app_icon_svg()}}};
  auto built =
      app.desktop().create_tray(kTrayId, icon, tooltip(status), entries,
                                [&app](const std::string& id) { on_tray_menu_event(app, id); });
  if (!built) {
    return built;
  }
  auto* tray = app.desktop().tray(kTrayId);
  // Only the status and pause items change later. Storing them here is what makes refresh_tray
  // stop being silent.
  app.manage_tray(TrayItems{tray->item("status"), tray->item("pause")});
  return {};
}

void refresh_tray(App& app) {
  const auto state = app.app_state();
  {
    std::lock_guard lock(app.tray_state().mutex);
    // There is nothing to update before set-up has stored the state and build_tray has stored the
    // items.
    if (!state || !app.tray_state().items) {
      return;
    }
  }
  // The snapshot is taken before the tray lock: that lock is never held under the engine lock.
  const auto snapshot = state->server->companion()->snapshot();
  const auto status = status_text(snapshot);
  {
    std::lock_guard lock(app.tray_state().mutex);
    // Checked again under the second lock, because the items are read afresh there.
    if (const auto& items = app.tray_state().items) {
      items->status_item->set_text(status);
      items->pause_item->set_checked(snapshot.paused);
    }
  }
  // The tooltip is set after the tray-state lock has been released.
  if (auto* tray = app.desktop().tray(kTrayId)) {
    tray->set_tooltip(tooltip(status));
  }
}

// Unknown ids do nothing. "pair" shows the window and then asks the page, through
// kNavigateChannel, to go to pairing, sending the JSON string "pair".
void on_tray_menu_event(App& app, const std::string& id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "pair") {
    show_main_window(app);
    app.desktop().emit(kNavigateChannel, "\"pair\"");
  } else if (id == "pause") {
    if (const auto state = app.app_state()) {
      // The item acts on the engine's setting, not on its own check mark.
      state->server->companion()->toggle_paused();
    }
  } else if (id == "quit") {
    app.desktop().quit(0);
  }
}

// No Linux counterpart of the activation policy (Dock icon): showing and hiding the window is all.
void show_main_window(App& app) {
  app.desktop().show_window();
}

void show_main_window_when_painted(App& app) {
  app.desktop().show_window_when_painted();
}

void hide_main_window(App& app) {
  app.desktop().hide_window();
}

void on_window_event(App& app, const std::string& label, WindowEvent event) {
  if (event == WindowEvent::close_requested && label == kMainWindow) {
    hide_main_window(app);
  }
}

}  // namespace ruskel::desktop
