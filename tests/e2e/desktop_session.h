#pragma once

// What a person at the desktop has: the application's process, the screen (screenshots read by
// OCR and by a QR reader), the mouse and keyboard, the tray's menu as a panel sees it on the
// session bus, and the notifications that reach the notification daemon. Meant to run inside
// tests/desktop/session.sh.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/dbus_menu.h"

namespace ruskel::e2e {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s);

std::string read_file(const std::filesystem::path& file);

// One run of a program with its standard output and error in a file; killed if still running
// when it goes out of scope.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          std::filesystem::path output);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(output_); }
  bool running();
  // The exit status (128 + signal when killed), once it ends within the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s);

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A word that OCR found, in window coordinates.
struct Word {
  std::string text;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The application's window as a person sees and uses it.
class Window {
 public:
  // Where the screenshots go; they are numbered in the order they are taken.
  explicit Window(std::filesystem::path shots);

  const std::filesystem::path& shots() const { return shots_; }
  static bool visible();
  // A screenshot of the window under the next number and this name.
  std::filesystem::path shot(const std::string& name);
  using Check = std::function<bool(const std::vector<Word>&)>;
  // Takes screenshots until what OCR reads passes the check; the last one stays on disk.
  std::optional<std::vector<Word>> wait_for(const std::string& name, const Check& check,
                                            std::chrono::milliseconds timeout = 60s);
  // ... until OCR reads every one of these words.
  std::optional<std::vector<Word>> wait_for(const std::string& name,
                                            const std::vector<std::string>& words,
                                            std::chrono::milliseconds timeout = 60s);
  // Takes screenshots until one holds a QR code, and returns its text.
  std::optional<std::string> wait_for_qr(const std::string& name);

  void click(const Word& word);
  // xdotool key names, pressed one after the other ("Tab", "Return", "ctrl+l").
  void press(const std::vector<std::string>& keys);
  // Mouse wheel over the window: positive scrolls down.
  void scroll(int notches);
  // Asks the window to close, as a window manager does for its close button.
  void close();
  // In the open folder picker with this title, types the folder's path and confirms it, as a
  // person does with ctrl+L; a screenshot of the picker is kept. False when no picker shows.
  bool pick_folder(const std::string& title, const std::filesystem::path& folder);

 private:
  static std::vector<Word> read_words(const std::filesystem::path& shot);
  static std::optional<std::string> read_qr(const std::filesystem::path& shot);
  void click_at(int x, int y);
  // The visible window with exactly this title, or "".
  static std::string find(const std::string& title = "Ruskel");
  static std::string id() { return find(); }
  std::filesystem::path next_path(const std::string& name);

  std::filesystem::path shots_;
  int taken_ = 0;
};

std::optional<Word> find_word(const std::vector<Word>& words, const std::string& text);
// Whether `text` shows somewhere below the word `anchor`.
bool shown_below(const std::vector<Word>& words, const std::string& anchor,
                 const std::string& text);

// The tray's menu through com.canonical.dbusmenu on the session bus, as a panel uses it.
class TrayMenu {
 public:
  using Item = ruskel::testing::DbusMenuItem;

  // Finds the menu object that the process with this id exports.
  static std::optional<TrayMenu> find(pid_t pid);

  std::vector<Item> items() const;
  std::optional<Item> item(const std::string& label) const;
  bool click(const std::string& label) const;

 private:
  TrayMenu(std::string bus_name, std::string path)
      : bus_name_(std::move(bus_name)), path_(std::move(path)) {}

  std::string bus_name_;
  std::string path_;
};

// Every Notify call on the session bus, recorded by dbus-monitor from construction on.
class NotificationWatch {
 public:
  explicit NotificationWatch(const std::filesystem::path& log);
  std::string calls() const { return monitor_.output(); }

 private:
  Process monitor_;
};

}  // namespace ruskel::e2e
