#pragma once

// The per-user folders of the XDG base directory rules.

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace ruskel::platform {

// $XDG_DATA_HOME, else ~/.local/share.
Result<std::filesystem::path> data_home();
// $XDG_STATE_HOME, else ~/.local/state.
Result<std::filesystem::path> state_home();
// $XDG_CONFIG_HOME, else ~/.config.
Result<std::filesystem::path> config_home();

// The user's documents folder (XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents).
std::optional<std::filesystem::path> documents_dir();

// The computer's name as the user gave it (PRETTY_HOSTNAME of /etc/machine-info), if any.
std::optional<std::string> computer_name();

}  // namespace ruskel::platform
