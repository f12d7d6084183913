/*
 * Turns a local path into a file URI and hands it to the desktop. open_path launches the URI's
 * default application. reveal_path first asks a file manager over the session bus to show the file
 * selected, and opens the parent folder when that call fails. Each step returns a Result whose
 * error carries GLib's message, or a fixed text when GLib gave none.
 */
#include "desktop/platform/opener.h"

#include <gio/gio.h>

#include <string>

namespace ruskel::platform {

namespace {

// Bounds the wait for a file manager that D-Bus starts on demand.
constexpr int kShowItemsTimeoutMs = 5000;

Unexpected fail_gerror(GError* error, const char* fallback) {
  std::string text = error != nullptr ? error->message : fallback;
  g_clear_error(&error);
  return fail(Errc::other, std::move(text));
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  // GLib refuses a relative path here, so both public functions fail on one before they call
  // anything on the desktop.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    return fail_gerror(error, "not an absolute path");
  }
  std::string text = uri;
  g_free(uri);
  return text;
}

Result<void> show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    return fail_gerror(error, "no session bus");
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
  // The connection is released before the reply is checked, so neither outcome keeps a reference
  // to it.
  g_object_unref(bus);
  if (reply == nullptr) {
    return fail_gerror(error, "ShowItems failed");
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace

Result<void> open_path(const std::filesystem::path& path) {
  auto uri = file_uri(path);
  if (!uri) {
    return fail(std::move(uri).error());
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri->c_str(), nullptr, &error)) {
    return fail_gerror(error, "no application opens it");
  }
  return {};
}

Result<void> reveal_path(const std::filesystem::path& file) {
  auto uri = file_uri(file);
  if (!uri) {
    return fail(std::move(uri).error());
  }
  // Any failure of ShowItems, a timeout included, leads to opening the folder, and its error text
  // is dropped.
  if (show_items(*uri)) {
    return {};
  }
  return open_path(file.parent_path());
}

}  // namespace ruskel::platform
