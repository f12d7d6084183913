/*
 * Implements App's store-once slots for the shell's shared state, together with the helpers that
 * read the port, the secret store choice and the command-line options. Each slot takes its own
 * mutex and keeps the first value, so readers never see a stored value replaced. spawn hands tasks
 * to the server runtime, which App holds by reference and does not own.
 */
#include "desktop/app.h"

#include <algorithm>
#include <cstring>

#include "core/server/server.h"
#include "core/util.h"

namespace ruskel::desktop {

// desktop and runtime are held by reference and must outlive the App; only the login item is
// owned.
App::App(platform::Desktop& desktop, platform::Autostart login_item, server::Runtime& runtime)
    : desktop_(desktop), login_item_(std::move(login_item)), runtime_(runtime) {}

void App::manage(AppState state) {
  std::lock_guard lock(state_mutex_);
  // Only the first call stores. Readers get a shared_ptr to const, so the state they hold stays
  // valid and unchanged.
  if (!state_) {
    state_ = std::make_shared<const AppState>(std::move(state));
  }
}

// The pointer is copied under the lock, so the state stays alive for as long as a caller keeps the
// copy.
std::shared_ptr<const AppState> App::app_state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void App::manage_tray(TrayItems items) {
  std::lock_guard lock(tray_state_.mutex);
  // The same first-store-wins rule as manage, under the tray's own mutex.
  if (!tray_state_.items) {
    tray_state_.items = std::move(items);
  }
}

void App::spawn(std::function<void()> task) {
  runtime_.spawn(std::move(task));
}

std::uint16_t parse_port(const char* value) {
  // With max 65535, larger values are rejected. "+8080" gives 8080, "0" is accepted, and "80a" or
  // "" fall back to the default.
  const auto port = value != nullptr ? util::parse_unsigned(value, 65535) : std::nullopt;
  return port ? static_cast<std::uint16_t>(*port) : server::kDefaultPort;
}

bool wants_file_secrets(const char* value) {
  // The match is exact and case-sensitive, so "File" or "file " give false.
  return value != nullptr && std::strcmp(value, "file") == 0;
}

bool started_hidden(const std::vector<std::string>& args) {
  // Whole strings are compared, so "--hidden=1" does not count.
  return std::ranges::find(args, "--hidden") != args.end();
}

std::optional<std::string> informational_output(const std::vector<std::string>& args) {
  // The loop starts at 1 to skip the program's path. The first recognised option wins, so
  // "--version --help" prints the version.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      return "Usage: " + std::string(kPackageName) +
             " [--hidden]\n"
             "\n" +
             std::string(kProductName) +
             " receives the documents that paired phones scan and saves them in a folder. It\n"
             "stays in the tray while its window is closed; starting it again shows the window.\n"
             "\n"
             "Options:\n"
             "  --hidden     start in the tray without showing the window (once set up)\n"
             "  -h, --help   print this help and exit\n"
             "  --version    print the version and exit\n"
             "\n"
             "Environment:\n"
             "  RUSKEL_DATA_DIR      the data folder (default: $XDG_DATA_HOME/" +
             std::string(kIdentifier) +
             ")\n"
             "  RUSKEL_PORT          the port phones connect to (default: " +
             std::to_string(server::kDefaultPort) +
             "; 0: any free port)\n"
             "  RUSKEL_SECRET_STORE  \"file\" keeps the keys in the data folder instead of the\n"
             "                       desktop's Secret Service\n";
    }
    if (args[i] == "--version") {
      return std::string(kPackageName) + " " + kAppVersion + "\n";
    }
  }
  return std::nullopt;
}

}  // namespace ruskel::desktop
