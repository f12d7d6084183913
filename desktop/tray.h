#pragma once

// The tray menu with its status line and the main window's show / hide.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/companion/companion.h"
#include "core/result.h"
#include "desktop/app.h"

namespace ruskel::desktop {

// The most characters of a folder's name that a tray menu item shows.
inline constexpr std::size_t kTrayLabelChars = 40;

// "Folder missing", "Paused" or "Ready · Saving to {folderLabel}", the label shortened to
// kTrayLabelChars by shorten_middle.
std::string status_text(const companion::Snapshot& snapshot);

// A text of more than max_chars characters (code points) with its middle replaced by "…", so that
// it has max_chars characters and keeps its start and its end, as file managers show long names.
std::string shorten_middle(std::string_view text, std::size_t max_chars);

// Builds the tray icon and its menu from a fresh snapshot and stores the changing items.
Result<void> build_tray(App& app);

// Brings the status line, the pause mark and the tooltip up to date; silent before set-up ends.
void refresh_tray(App& app);

void on_tray_menu_event(App& app, const std::string& id);

void show_main_window(App& app);
// The start's show: once the page has painted, so that the window does not appear empty. The
// tray, a second launch and the launcher show it at once (show_main_window).
void show_main_window_when_painted(App& app);
void hide_main_window(App& app);

enum class WindowEvent { close_requested };
// Closing the main window only hides it.
void on_window_event(App& app, const std::string& label, WindowEvent event);

}  // namespace ruskel::desktop
