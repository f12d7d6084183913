#include "desktop/platform/folder_dialog.h"

#include <gtk/gtk.h>

namespace ruskel::platform {

namespace {

struct Pending {
  std::function<void(std::optional<FolderDialogAnswer>)> done;
  bool answered = false;

  void finish(std::optional<FolderDialogAnswer> answer) {
    if (!answered) {
      answered = true;
      done(std::move(answer));
    }
  }
};

// GtkFileChooserNative builds the GtkFileChooserDialog it falls back to when no portal answers as
// it is made, and does not hand it out: it is the one new file-chooser toplevel.
GtkWindow* new_fallback_dialog(GList* toplevels_before) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
        g_list_find(toplevels_before, item->data) == nullptr) {
      found = GTK_WINDOW(item->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// GTK's dialog takes the size it saved last time or one derived from the font (1096 x 822 on a
// common desktop), which puts its buttons below the edge of a 1280 x 800 screen. It is held to the
// work area of the monitor it opens on, less a tenth for the window manager's frame, which is not
// part of the size.
void fit_work_area(GtkWindow* dialog, GtkWindow* parent) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(dialog));
  GdkMonitor* monitor = nullptr;
  if (parent != nullptr && gtk_widget_get_window(GTK_WIDGET(parent)) != nullptr) {
    monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(parent)));
  }
  if (monitor == nullptr) {
    monitor = gdk_display_get_primary_monitor(display);
  }
  if (monitor == nullptr) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) {
    return;
  }
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  GdkGeometry limits{};
  limits.max_width = area.width * 9 / 10;
  limits.max_height = area.height * 9 / 10;
  gtk_window_set_geometry_hints(dialog, nullptr, &limits, GDK_HINT_MAX_SIZE);
}

}  // namespace

void pick_folder(const FolderDialogOptions& options,
                 std::function<void(std::optional<FolderDialogAnswer>)> done) {
  GList* toplevels_before = gtk_window_list_toplevels();
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.title.c_str(), options.parent,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (GtkWindow* fallback = new_fallback_dialog(toplevels_before)) {
    fit_work_area(fallback, options.parent);
  }
  g_list_free(toplevels_before);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), options.parent != nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), FALSE);
  if (options.start_folder) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.start_folder->c_str());
  }
  auto* pending = new Pending{std::move(done)};
  // Whatever happens to the picker, its answer arrives exactly once; a picker destroyed without
  // an answer closes the channel.
  g_object_set_data_full(
      G_OBJECT(chooser), "ruskel-pending", pending, +[](gpointer data) {
        auto* owned = static_cast<Pending*>(data);
        owned->finish(std::nullopt);
        delete owned;
      });
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* state = static_cast<Pending*>(data);
                     FolderDialogAnswer answer;
                     if (response != GTK_RESPONSE_ACCEPT) {
                       answer.cancelled = true;
                     } else if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
                       if (gchar* path = g_file_get_path(file)) {
                         answer.path = std::filesystem::path(path);
                         g_free(path);
                       }
                       g_object_unref(file);
                     }
                     state->finish(std::move(answer));
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace ruskel::platform
