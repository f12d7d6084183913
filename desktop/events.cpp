/*
 * Sends each core event to the page, then reacts on the desktop: pairing, phone-list and status
 * changes redraw the tray, and saved or failed transfers raise a notification.
 */
#include "desktop/events.h"

#include "core/log.h"
#include "desktop/tray.h"

namespace ruskel::desktop {

void forward_core_event(App& app, const companion::CoreEvent& event) {
  // The page receives every event, including those the tray and notifications ignore.
  app.desktop().emit(kEventChannel, companion::event_json(event));
  std::visit(
      [&app](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, companion::PhonePaired> ||
                      std::is_same_v<E, companion::PhonesChanged> ||
                      std::is_same_v<E, companion::StatusChanged>) {
          refresh_tray(app);
        } else if constexpr (std::is_same_v<E, companion::FileSaved>) {
          show_notification(app, "Saved " + e.name,
                            "From " + e.phone_name + " · " + e.folder_label);
        } else if constexpr (std::is_same_v<E, companion::TransferFailed>) {
          show_notification(app, "Couldn't save " + e.filename, e.message);
        }
      },
      event);
}

void show_notification(App& app, const std::string& title, const std::string& body) {
  // Only handed off: the service answers later, so a slow one never holds up a phone's reply.
  app.desktop().notify(title, body, [](Result<void> shown) {
    // The callback only logs; a failed notification is not retried or reported to the page.
    if (!shown) {
      log::get("ruskel_companion_lib")->warn("notification failed: {}", shown.error().text());
    }
  });
}

}  // namespace ruskel::desktop
