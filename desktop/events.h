#pragma once

// Core events to the page, the tray and notifications.

#include <string>

#include "core/companion/events.h"
#include "desktop/app.h"

namespace ruskel::desktop {

// The shell's one core-event listener; runs on whichever thread delivered the event.
void forward_core_event(App& app, const companion::CoreEvent& event);

// Hands one notification to the notification service; a failure is logged once it answers.
void show_notification(App& app, const std::string& title, const std::string& body);

}  // namespace ruskel::desktop
