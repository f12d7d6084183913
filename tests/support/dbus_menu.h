#pragma once

// A tray's menu as a panel reads it over com.canonical.dbusmenu, through gdbus's printed replies.

#include <string>
#include <string_view>
#include <vector>

namespace ruskel::testing {

struct DbusMenuItem {
  int id = 0;
  std::string label;       // "" for a separator
  std::string properties;  // the item's property dictionary as gdbus prints it
};

// gdbus command lines (without redirections) that read the whole layout of the menu at `path`
// and send a click to the item with this id.
std::string dbus_menu_layout_command(std::string_view bus_name, std::string_view path);
std::string dbus_menu_click_command(std::string_view bus_name, std::string_view path, int id);

// The items of a GetLayout reply as gdbus prints it; gdbus writes an item's empty child list as
// "@av []" or as "[]", depending on its version.
std::vector<DbusMenuItem> parse_dbus_menu_layout(const std::string& reply);

}  // namespace ruskel::testing
