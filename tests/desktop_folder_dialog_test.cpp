// The folder picker where no desktop portal answers: GTK's own file-chooser dialog, which has to
// fit on the screen with its buttons whatever size it brings along. Runs in a desktop session of
// its own (tests/desktop/session.sh: Xvfb, no window manager, settings in memory).

#include <array>
#include <chrono>
#include <optional>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "desktop/platform/folder_dialog.h"
#include "tests/support/main_loop.h"

namespace ruskel::platform {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until the condition holds; a busy machine may take long to show GTK's dialog.
template <typename F>
bool run_until(F ready) {
  return testing::run_main_loop_until(ready, 60s);
}

// The shown file-chooser dialog, once it has been drawn at the size it shows.
GtkWindow* drawn_dialog() {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_mapped(window) &&
        g_object_get_data(G_OBJECT(window), "test-drawn") != nullptr) {
      found = GTK_WINDOW(window);
    }
  }
  g_list_free(toplevels);
  return found;
}

// Marks every file-chooser dialog once it draws a frame.
void watch_dialogs_drawing() {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
        g_object_get_data(G_OBJECT(item->data), "test-watched") == nullptr) {
      g_object_set_data(G_OBJECT(item->data), "test-watched", GINT_TO_POINTER(1));
      g_signal_connect(item->data, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer) {
                         g_object_set_data(G_OBJECT(widget), "test-drawn", GINT_TO_POINTER(1));
                         return FALSE;
                       }),
                       nullptr);
    }
  }
  g_list_free(toplevels);
}

TEST(FolderDialog, TheDialogWithoutAPortalFitsTheWorkAreaWithItsButtons) {
  // The sizes set below stay in this process, whoever runs it.
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GSettings* chooser_settings = g_settings_new("org.gtk.Settings.FileChooser");

  struct Case {
    const char* name;
    bool with_parent;
  };
  constexpr std::array kCases{Case{"attached to a window", true}, Case{"on its own", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // GTK's dialog opens at the size it saved last time, here one from a far larger screen.
    g_settings_set(chooser_settings, "window-size", "(ii)", 3000, 2400);
    g_settings_set(chooser_settings, "window-position", "(ii)", 0, 0);
    GtkWidget* parent = nullptr;
    if (c.with_parent) {
      parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(parent), 440, 640);
      gtk_widget_show(parent);
    }
    std::optional<std::optional<FolderDialogAnswer>> answer;
    pick_folder(FolderDialogOptions{"Choose where scans are saved", std::nullopt,
                                    parent != nullptr ? GTK_WINDOW(parent) : nullptr},
                [&](std::optional<FolderDialogAnswer> given) { answer = std::move(given); });
    watch_dialogs_drawing();
    GtkWindow* dialog = nullptr;
    ASSERT_TRUE(run_until([&] { return (dialog = drawn_dialog()) != nullptr; }))
        << "no file-chooser dialog showed (a desktop portal answered instead?)";

    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(dialog));
    GdkRectangle area;
    gdk_monitor_get_workarea(
        gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(dialog))),
        &area);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(dialog)), &frame);
    EXPECT_LE(frame.width, area.width);
    EXPECT_LE(frame.height, area.height);
    EXPECT_GE(frame.x, area.x);
    EXPECT_GE(frame.y, area.y);
    EXPECT_LE(frame.x + frame.width, area.x + area.width);
    EXPECT_LE(frame.y + frame.height, area.y + area.height);
    // The buttons lie inside the dialog, so they are on the screen with it.
    for (const int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT}) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
      ASSERT_NE(button, nullptr);
      GtkAllocation allocation;
      gtk_widget_get_allocation(button, &allocation);
      int x = 0;
      int y = 0;
      ASSERT_TRUE(gtk_widget_translate_coordinates(button, GTK_WIDGET(dialog), 0, 0, &x, &y));
      EXPECT_GE(x, 0);
      EXPECT_GE(y, 0);
      EXPECT_LE(x + allocation.width, gtk_widget_get_allocated_width(GTK_WIDGET(dialog)));
      EXPECT_LE(y + allocation.height, gtk_widget_get_allocated_height(GTK_WIDGET(dialog)));
    }

    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(run_until([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->has_value());
    EXPECT_TRUE((*answer)->cancelled);
    if (parent != nullptr) {
      gtk_widget_destroy(parent);
    }
  }
  g_object_unref(chooser_settings);
}

}  // namespace
}  // namespace ruskel::platform
