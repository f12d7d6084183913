/*
 * Builds gdbus command lines that call a dbusmenu object's GetLayout and Event methods on the
 * session bus. Parses a printed GetLayout reply into a flat list of items.
 */
#include "tests/support/dbus_menu.h"

#include <regex>

namespace ruskel::testing {
namespace {

// The bus name and path are single-quoted for the shell.
std::string call(std::string_view bus_name, std::string_view path) {
  return "gdbus call --session --dest '" + std::string(bus_name) + "' --object-path '" +
         std::string(path) + "' --method com.canonical.dbusmenu.";
}

}  // namespace

std::string dbus_menu_layout_command(std::string_view bus_name, std::string_view path) {
  return call(bus_name, path) + "GetLayout -- 0 -1 '[]'";
}

std::string dbus_menu_click_command(std::string_view bus_name, std::string_view path, int id) {
  return call(bus_name, path) + "Event " + std::to_string(id) + " clicked '<0>' 0";
}

std::vector<DbusMenuItem> parse_dbus_menu_layout(const std::string& reply) {
  // Only items with an empty child list match, so an item holding children is left out. An item
  // whose properties lack a label keeps "".
  static const std::regex entry(R"(<\((\d+), \{([^}]*)\}, (?:@av )?\[\]\)>)");
  static const std::regex label(R"('label': <'([^']*)'>)");
  std::vector<DbusMenuItem> items;
  for (auto it = std::sregex_iterator(reply.begin(), reply.end(), entry);
       it != std::sregex_iterator(); ++it) {
    DbusMenuItem item{std::stoi((*it)[1]), "", (*it)[2]};
    std::smatch found;
    if (std::regex_search(item.properties, found, label)) {
      item.label = found[1];
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace ruskel::testing
