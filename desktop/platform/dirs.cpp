/*
 * Finds the per-user folders. Each base folder comes from its XDG variable when that holds an
 * absolute path, else from a fixed subfolder of home; home is HOME, else the password database
 * entry. The documents folder asks GLib first, then falls back to ~/Documents; the computer's name
 * is read from /etc/machine-info.
 */
#include "desktop/platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace ruskel::platform {

namespace {

Result<std::filesystem::path> home() {
  // Checking the first character for '/' also passes over an empty HOME, whose first character is
  // the terminator.
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  if (const passwd* entry = getpwuid(getuid());
      entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
    return std::filesystem::path(entry->pw_dir);
  }
  return fail(Errc::other, "no home folder could be found");
}

// The variable when it holds an absolute path (relative ones are ignored by the XDG rules).
Result<std::filesystem::path> xdg(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto base = home();
  if (!base) {
    return fail(std::move(base).error());
  }
  return *base / fallback;
}

}  // namespace

Result<std::filesystem::path> data_home() {
  return xdg("XDG_DATA_HOME", ".local/share");
}
Result<std::filesystem::path> state_home() {
  return xdg("XDG_STATE_HOME", ".local/state");
}
Result<std::filesystem::path> config_home() {
  return xdg("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> documents_dir() {
  if (const gchar* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) {
    return std::filesystem::path(documents);
  }
  if (auto base = home()) {
    return *base / "Documents";
  }
  return std::nullopt;
}

std::optional<std::string> computer_name() {
  std::ifstream in("/etc/machine-info");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("PRETTY_HOSTNAME=")) {
      continue;
    }
    // 16 is the length of "PRETTY_HOSTNAME=", so value is the text after the equals sign.
    auto value = line.substr(16);
    // Only one matching pair of quotes is stripped: "My PC" becomes My PC, while a lone or
    // mismatched quote stays as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // An empty value, as in PRETTY_HOSTNAME="", does not end the search; a later line may still
    // give a name.
    if (!value.empty()) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace ruskel::platform
