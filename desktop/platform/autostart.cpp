#include "desktop/platform/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "desktop/platform/dirs.h"

namespace ruskel::platform {

namespace {

// One argument of an Exec line: quoted, with the characters the rules reserve escaped, and a
// literal "%" doubled so it is not read as a field code.
std::string exec_argument(const std::string& argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
    } else if (c == '%') {
      out += '%';
    }
    out += c;
  }
  return out + "\"";
}

// Values of a desktop entry are one line; drop what would end it.
std::string entry_value(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  return text;
}

}  // namespace

std::string desktop_exec(const std::string& program, const std::string& argument) {
  // Escape sequences of the string type apply on top of the Exec quoting: "\\" stands for "\".
  std::string line;
  for (char c : exec_argument(program) + " " + argument) {
    if (c == '\\') {
      line += '\\';
    }
    line += c;
  }
  return entry_value(line);
}

std::filesystem::path current_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

Autostart::Autostart(std::string identifier, std::string name, std::filesystem::path program)
    : identifier_(std::move(identifier)), name_(std::move(name)), program_(std::move(program)) {}

Result<std::filesystem::path> Autostart::entry_path() const {
  auto config = config_home();
  if (!config) {
    return fail(std::move(config).error());
  }
  return *config / "autostart" / (identifier_ + ".desktop");
}

Result<void> Autostart::enable() const {
  auto path = entry_path();
  if (!path) {
    return fail(std::move(path).error());
  }
  if (program_.empty()) {
    return fail(Errc::other, "the program's own path is unknown");
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) {
    return fail(ec, "could not create " + path->parent_path().string());
  }
  const std::string text =
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + entry_value(name_) +
      "\nIcon=" + entry_value(identifier_) +
      "\nExec=" + desktop_exec(program_.string(), "--hidden") +
      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // Written beside the entry and renamed over it, so a reader never sees half an entry.
  const auto temp = path->string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return fail_errno(errno, "could not write " + temp);
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path->c_str()) != 0) {
    const int err = written ? errno : write_errno;
    ::unlink(temp.c_str());
    return fail_errno(err, "could not write " + path->string());
  }
  return {};
}

Result<void> Autostart::disable() const {
  auto path = entry_path();
  if (!path) {
    return fail(std::move(path).error());
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail_errno(errno, "could not remove " + path->string());
  }
  return {};
}

Result<bool> Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) {
    return fail(std::move(path).error());
  }
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return false;
  }
  std::ifstream in(*path);
  if (ec || status.type() != std::filesystem::file_type::regular || !in) {
    return fail(Errc::other, "could not read " + path->string());
  }
  // A desktop session skips an entry that is hidden or switched off.
  for (std::string line; std::getline(in, line);) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") {
      return false;
    }
  }
  return true;
}

}  // namespace ruskel::platform
