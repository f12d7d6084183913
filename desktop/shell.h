#pragma once

// Process entry and application set-up.

#include <string>
#include <vector>

#include "core/result.h"
#include "desktop/app.h"
#include "desktop/platform/application.h"

namespace ruskel::desktop {

// Builds and runs the application; never returns.
[[noreturn]] void run_app(int argc, char** argv);

// The set-up hook: data directory, engine, listener, server, log line, state, tray, window.
// args are the process's command-line arguments, the program's path first.
Result<void> setup_app(App& app, const std::vector<std::string>& args);

// The window a failed set-up shows: the error (which names the file or service and the system's
// reason) and what the person can do about it.
platform::FailureNotice setup_failure_notice(const Error& error);

void on_run_event(App& app, platform::RunEvent event);

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace ruskel::desktop
