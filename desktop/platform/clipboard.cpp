#include "desktop/platform/clipboard.h"

#include <gtk/gtk.h>

namespace ruskel::platform {

Result<void> write_clipboard_text(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return fail(Errc::other, "no display");
  }
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) {
    return fail(Errc::other, "no clipboard");
  }
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // Hand the text to a clipboard manager, where one runs, so it outlives the application.
  gtk_clipboard_store(clipboard);
  return {};
}

}  // namespace ruskel::platform
