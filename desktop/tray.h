#pragma once

// The tray menu with its status line and the main window's show / hide.

#include <string>

#include "core/companion.h"
#include "core/result.h"
#include "desktop/app.h"

namespace ruskel::desktop {

// "Folder missing", "Paused" or "Ready · Saving to {folderLabel}".
std::string status_text(const companion::Snapshot& snapshot);

// Builds the tray icon and its menu from a fresh snapshot and stores the changing items.
Result<void> build_tray(App& app);

// Brings the status line, the pause mark and the tooltip up to date; silent before set-up ends.
void refresh_tray(App& app);

void on_tray_menu_event(App& app, const std::string& id);

void show_main_window(App& app);
void hide_main_window(App& app);

enum class WindowEvent { close_requested };
// Closing the main window only hides it.
void on_window_event(App& app, const std::string& label, WindowEvent event);

}  // namespace ruskel::desktop
