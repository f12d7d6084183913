#include "desktop/platform/notifier.h"

#include <libnotify/notify.h>

namespace ruskel::platform {

Notifier::Notifier(const std::string& app_name) {
  notify_init(app_name.c_str());
}

Notifier::~Notifier() {
  notify_uninit();
}

Result<void> Notifier::show(const std::string& title, const std::string& body) const {
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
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
