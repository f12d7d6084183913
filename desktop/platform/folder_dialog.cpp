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

}  // namespace

void pick_folder(const FolderDialogOptions& options,
                 std::function<void(std::optional<FolderDialogAnswer>)> done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.title.c_str(), options.parent,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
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
