/*
 * Runs the application's set-up and answers its later run-time events. setup_app resolves the data
 * folder, opens the companion engine with its secret store, forwards the engine's events to the
 * shell and starts the phone-facing server. Only then does it store the server in the app state,
 * build the tray from it and show or hide the main window; the tray reads that state, so the order
 * is fixed. A failure at any step is returned unchanged, and setup_failure_notice turns it into
 * the reporting window's text and advice.
 */
#include <cstdlib>
#include <system_error>

#include "core/companion/companion.h"
#include "core/log.h"
#include "core/server/server.h"
#include "desktop/events.h"
#include "desktop/platform/dirs.h"
#include "desktop/platform/secret_service.h"
#include "desktop/shell.h"
#include "desktop/tray.h"

namespace ruskel::desktop {

namespace {

Result<std::filesystem::path> data_dir() {
  // RUSKEL_DATA_DIR is used exactly as given, without appending the identifier. Otherwise the
  // folder is the identifier's subfolder of the user's data home.
  if (const char* chosen = std::getenv("RUSKEL_DATA_DIR")) {
    return std::filesystem::path(chosen);
  }
  auto base = platform::data_home();
  if (!base) {
    return fail(std::move(base).error());
  }
  return *base / kIdentifier;
}

companion::CompanionOptions companion_options(std::filesystem::path dir) {
  companion::CompanionOptions options;
  options.data_dir = std::move(dir);
  options.identifier = kIdentifier;
  options.version = kCoreVersion;
  options.file_secrets = wants_file_secrets(std::getenv("RUSKEL_SECRET_STORE"));
  // The secret service is opened only when secrets are not kept in files. Failing to open it does
  // not stop set-up here; its text goes to the engine in keychain_error.
  if (!options.file_secrets) {
    if (auto keychain = platform::open_secret_service()) {
      options.keychain = std::move(*keychain);
    } else {
      options.keychain_error = keychain.error().text();
    }
  }
  options.computer_name = platform::computer_name();
  options.documents_dir = platform::documents_dir();
  return options;
}

}  // namespace

Result<void> setup_app(App& app, const std::vector<std::string>& args) {
  auto dir = data_dir();
  if (!dir) {
    return fail(std::move(dir).error());
  }
  auto opened = companion::Companion::open(companion_options(std::move(*dir)));
  if (!opened) {
    return fail(std::move(opened).error());
  }
  std::shared_ptr<companion::Companion> engine = std::move(*opened);
  // The listener holds app by reference, so every engine event reaches the shell through
  // forward_core_event.
  engine->add_listener(
      [&app](const companion::CoreEvent& event) { forward_core_event(app, event); });

  server::ServerOptions options;
  options.companion = engine;
  options.port = parse_port(std::getenv("RUSKEL_PORT"));
  // Listening on every IPv4 interface with advertising on is what lets phones on the local network
  // find and reach the companion.
  options.ip = "0.0.0.0";
  options.advertise = true;
  options.loopback_address = false;
  // Blocks the main thread until the listener is open; phones may be served from then on.
  auto started = server::start(app.runtime(), std::move(options));
  if (!started) {
    return fail(std::move(started).error());
  }
  std::shared_ptr<server::ServerHandle> server = std::move(*started);

  const auto lib_log = log::get("ruskel_companion_lib");
  // The snapshot is taken only when the line would actually be written.
  if (lib_log->should_log(spdlog::level::info)) {
    const auto snapshot = engine->snapshot();
    lib_log->info("companion listening on port {} (secrets: {}, mDNS: {})", server->port(),
                  snapshot.secret_store, server->advertising() ? "on" : "off");
  }
  const bool onboarded = engine->snapshot().onboarded;

  // The state must be stored before build_tray, which reads it through app_state and dereferences
  // it.
  app.manage(AppState{server});
  if (auto tray = build_tray(app); !tray) {
    return tray;
  }
  // Starting hidden is honoured only after onboarding, so a person who has not finished it always
  // sees the window.
  if (started_hidden(args) && onboarded) {
    hide_main_window(app);
  } else {
    show_main_window_when_painted(app);
  }
  return {};
}

platform::FailureNotice setup_failure_notice(const Error& error) {
  std::string advice;
  // Specific codes are tried before the generic category check. If that check came first, it would
  // also catch operation_would_block, whose advice differs.
  if (error.code == platform::keyring_locked_error()) {
    advice =
        "Unlock the keyring (your login password unlocks the login keyring; Passwords and "
        "Keys can unlock it too), then start Ruskel again.";
  } else if (error.code == make_error_code(Errc::timed_out)) {
    advice =
        "The keyring service did not answer. Log out and in again (which restarts it), "
        "then start Ruskel again.";
  } else if (error.code == std::errc::operation_would_block) {
    advice =
        "Only one Ruskel can use a data folder. Quit the other one (\"Quit Ruskel\" in its "
        "tray menu) or wait until it has ended, then start Ruskel again.";
  } else if (error.code.category() == std::generic_category()) {
    advice =
        "Check that the file or folder named above is yours and that you can read and write "
        "it; move aside whatever is in its place (a file where a folder belongs, or a "
        "folder where a file belongs). Then start Ruskel again.";
  } else {
    advice = "Start Ruskel again. If this keeps happening, its log has the details.";
  }
  std::string what = error.text();
  // Only an ASCII lower-case first letter is raised: "cannot open x" becomes "Cannot open x."
  // ahead of the advice.
  if (!what.empty() && what[0] >= 'a' && what[0] <= 'z') {
    what[0] = static_cast<char>(what[0] - 'a' + 'A');
  }
  return {kProductName, "Ruskel couldn't start", what + ".\n\n" + advice};
}

void on_run_event(App& app, platform::RunEvent event) {
  switch (event) {
    case platform::RunEvent::exit:
      // No state exists if set-up failed before storing it, and then there is no server to stop.
      if (const auto state = app.app_state()) {
        state->server->stop();
      }
      break;
    case platform::RunEvent::reopen:
      show_main_window(app);
      break;
  }
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

}  // namespace ruskel::desktop
