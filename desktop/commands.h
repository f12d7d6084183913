#pragma once

// The commands the page calls, and the one handler through which they arrive.

#include <string>

#include "core/companion/companion.h"
#include "desktop/app.h"
#include "desktop/platform/main_window.h"

namespace ruskel::desktop {

// The shell's own refusals (the page never provokes them).
inline constexpr char kNotReady[] = "Ruskel isn't ready yet.";
inline constexpr char kCommandFailed[] = "Something went wrong. Try again.";

// Runs each call of one of the page's commands (its name's exact bytes) as a task on the worker
// pool; answers false for any other name.
bool invoke_handler(App& app, platform::BridgeCall call);

// The engine's snapshot with openAtLogin read from the login item when it can be read.
companion::Snapshot current_snapshot(App& app, companion::Companion& engine);

}  // namespace ruskel::desktop
