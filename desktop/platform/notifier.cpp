#include "desktop/platform/notifier.h"

#include <libnotify/notify.h>

namespace ruskel::platform {

Notifier::Notifier(const std::string& app_name) {
  notify_init(app_name.c_str());
}

Notifier::~Notifier() {
  notify_uninit();
}

namespace {

// Whether the notification service reads the body as markup; it then gets the text escaped, so
// that names from a phone show as they are and cannot add links or images.
bool body_is_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    markup = markup || g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

Result<void> Notifier::show(const std::string& title, const std::string& body) const {
  gchar* shown_body =
      body_is_markup() ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());
  NotifyNotification* notification = notify_notification_new(title.c_str(), shown_body, nullptr);
  g_free(shown_body);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (!shown) {
    std::string text = error != nullptr ? error->message : "the notification service failed";
    g_clear_error(&error);
    return fail(Errc::other, std::move(text));
  }
  return {};
}

}  // namespace ruskel::platform
