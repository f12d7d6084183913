// The test helper that reads a tray's menu from gdbus's printed GetLayout reply, in the forms that
// gdbus versions print.

#include "tests/support/dbus_menu.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace ruskel::testing {
namespace {

// Both cases describe the same three-item menu: a disabled status line, a separator and a quit
// item. They differ only in how the empty child list is printed, "@av []" or "[]", so both
// spellings must give identical items.
TEST(DbusMenuLayout, ReadsEveryItemWhicheverWayTheEmptyChildListIsPrinted) {
  struct Case {
    const char* name;
    const char* reply;
  };
  const std::array cases{
      Case{"typed empty list",
           "((uint32 7, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Ruskel · "
           "Ready'>, 'enabled': <false>}, @av [])>, <(2, {'type': <'separator'>}, @av [])>, "
           "<(3, {'label': <'Quit Ruskel'>}, @av [])>])),)\n"},
      Case{"plain empty list",
           "((uint32 7, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Ruskel · "
           "Ready'>, 'enabled': <false>}, [])>, <(2, {'type': <'separator'>}, [])>, "
           "<(3, {'label': <'Quit Ruskel'>}, [])>])),)\n"},
  };
  for (const auto& c : cases) {
    // Both cases share these assertions, so the trace names which reply a failure came from.
    SCOPED_TRACE(c.name);
    const auto items = parse_dbus_menu_layout(c.reply);
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[0].id, 1);
    EXPECT_EQ(items[0].label, "Ruskel · Ready");
    // The property dictionary comes back as printed, without its braces, so callers can search it
    // for flags such as 'enabled'.
    EXPECT_EQ(items[0].properties, "'label': <'Ruskel · Ready'>, 'enabled': <false>");
    EXPECT_EQ(items[1].id, 2);
    // The separator has no 'label' key, which leaves its label empty.
    EXPECT_EQ(items[1].label, "");
    EXPECT_EQ(items[2].id, 3);
    EXPECT_EQ(items[2].label, "Quit Ruskel");
  }
}

// A gdbus error line, such as the one printed when the service name has no owner, holds no layout
// and must give no items.
TEST(DbusMenuLayout, AnErrorReplyHasNoItems) {
  EXPECT_TRUE(
      parse_dbus_menu_layout("Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "
                             "The name is not activatable\n")
          .empty());
}

}  // namespace
}  // namespace ruskel::testing
