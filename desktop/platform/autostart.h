#pragma once

// Open at login through an XDG autostart entry (~/.config/autostart/<identifier>.desktop) that
// starts this program with "--hidden". The identifier is also the installed icon's name.

#include <filesystem>
#include <string>

#include "core/result.h"

namespace ruskel::platform {

class Autostart {
 public:
  // program: the absolute path that the entry starts.
  Autostart(std::string identifier, std::string name, std::filesystem::path program);

  Result<void> enable() const;
  Result<void> disable() const;
  Result<bool> is_enabled() const;

  Result<std::filesystem::path> entry_path() const;

 private:
  std::string identifier_;
  std::string name_;
  std::filesystem::path program_;
};

// The Exec value for one argument list, quoted by the desktop entry rules.
std::string desktop_exec(const std::string& program, const std::string& argument);

// The running program's own path (/proc/self/exe).
std::filesystem::path current_program();

}  // namespace ruskel::platform
