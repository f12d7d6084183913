/*
 * Drives a real desktop session from a test through outside tools: a forked process whose output
 * goes to a file, `xdotool` for finding windows and for mouse and keys, `import` for screenshots,
 * `convert` plus `tesseract` for OCR, `zbarimg` for QR codes, Xlib for a close request, and
 * `gdbus` for the tray menu. Window methods look the window id up again by title on every call, so
 * none is cached. Screenshots are numbered through the shared `taken_` counter in `next_path`.
 * Every wait goes through `eventually`, which polls until a check passes or the time runs out.
 */
#include "tests/e2e/desktop_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xlib.h>

namespace ruskel::e2e {

namespace fs = std::filesystem;

namespace {

using ruskel::testing::command_output;

// Builds a single-quoted shell word; each embedded quote closes the quoting, adds an escaped quote
// and reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// Strips only trailing newlines and spaces, such as the newline that ends command output; leading
// whitespace is kept.
std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// A screenshot of one window. import asks for a window to be clicked when it is given none, and
// would wait for ever, so an empty id is refused here and the time is limited.
bool capture(const std::string& window, const fs::path& path) {
  // Removing first keeps a stale file from an earlier attempt at this path from counting as a
  // capture.
  fs::remove(path);
  if (window.empty()) {
    return false;
  }
  command_output("timeout 20 import -window " + quote(window) + " " + quote(path.string()) +
                 " 2>/dev/null");
  return fs::exists(path);
}

// OCR reads text best a few times larger than the screen draws it.
constexpr int kOcrScale = 2;

}  // namespace

// Polls every 200 ms; the final check after the deadline means even a zero timeout checks once.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return condition();
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Process::Process(const std::string& program, const std::vector<std::string>& args, fs::path output)
    : output_(std::move(output)) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  // When fork fails `pid_` stays -1, so `running()` reports false and the destructor does nothing.
  pid_ = fork();
  if (pid_ == 0) {
    // In the child, stdout and stderr both go to the truncated output file; a failed exec ends
    // with 127, which `running()` then records as the status.
    const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
}

// SIGKILL only if still running, and `waitpid` reaps the child so no zombie stays.
Process::~Process() {
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Process::running() {
  int raw = 0;
  // Reaps at most once: after `status_` is set no further `waitpid` is made. A child killed by
  // SIGKILL (9) gives 137.
  if (!status_ && pid_ > 0 && waitpid(pid_, &raw, WNOHANG) == pid_) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  return pid_ > 0 && !status_;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  // The result of `eventually` is dropped; `status_` stays empty when the process outlives the
  // timeout.
  eventually([this] { return !running(); }, timeout);
  return status_;
}

Window::Window(fs::path shots) : shots_(std::move(shots)) {
  fs::remove_all(shots_);
  fs::create_directories(shots_);
}

std::string Window::find(const std::string& title) {
  return trim(command_output("xdotool search --onlyvisible --name " + quote("^" + title + "$") +
                             " 2>/dev/null | head -n1"));
}

bool Window::visible() {
  return !id().empty();
}

fs::path Window::next_path(const std::string& name) {
  std::ostringstream file;
  // Two-digit zero padding: the third shot named "home" is "03-home.png", so names sort in the
  // order taken up to 99.
  file << std::setw(2) << std::setfill('0') << ++taken_ << '-' << name << ".png";
  return shots_ / file.str();
}

fs::path Window::shot(const std::string& name) {
  const auto path = next_path(name);
  capture(id(), path);
  return path;
}

std::vector<Word> Window::read_words(const fs::path& shot) {
  // One scratch file in the shots folder holds the enlarged image and is removed after OCR.
  const fs::path large = shot.parent_path() / ".ocr.png";
  // Grayscale, enlarged by `kOcrScale`·100 %; `--psm 11` looks for sparse text and `tsv` prints
  // one row per element.
  const auto tsv = command_output("convert " + quote(shot.string()) + " -colorspace Gray -resize " +
                                  std::to_string(kOcrScale * 100) + "% " + quote(large.string()) +
                                  " && OMP_THREAD_LIMIT=1 tesseract " + quote(large.string()) +
                                  " - --psm 11 tsv 2>/dev/null");
  fs::remove(large);
  // level page block paragraph line word left top width height confidence text
  std::vector<Word> words;
  std::istringstream lines(tsv);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    std::string cell;
    while (std::getline(fields, cell, '\t')) {
      cells.push_back(cell);
    }
    // Only level-5 rows (single words) with all 12 cells and non-blank text are kept; the header
    // row and block, line and paragraph rows fall out here.
    if (cells.size() != 12 || cells[0] != "5" || trim(cells[11]).empty()) {
      continue;
    }
    // Boxes are scaled back to window pixels: left 300 in the enlarged image becomes x 150.
    words.push_back(Word{trim(cells[11]), std::stoi(cells[6]) / kOcrScale,
                         std::stoi(cells[7]) / kOcrScale, std::stoi(cells[8]) / kOcrScale,
                         std::stoi(cells[9]) / kOcrScale});
  }
  return words;
}

std::optional<std::string> Window::read_qr(const fs::path& shot) {
  // An empty reply means no code was decoded.
  auto text = trim(command_output("zbarimg -q --raw " + quote(shot.string()) + " 2>/dev/null"));
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

std::optional<Word> find_word(const std::vector<Word>& words, const std::string& text) {
  for (const auto& word : words) {
    // OCR keeps the punctuation that follows a word ("here." or "Pixel?").
    if (word.text == text || (word.text.size() == text.size() + 1 && word.text.starts_with(text) &&
                              std::ispunct(static_cast<unsigned char>(word.text.back())))) {
      return word;
    }
  }
  return std::nullopt;
}

bool shown_below(const std::vector<Word>& words, const std::string& anchor,
                 const std::string& text) {
  const auto top = find_word(words, anchor);
  if (!top) {
    return false;
  }
  std::vector<Word> lower;
  // Strictly greater y, so words on the anchor's own line never count; only the first word
  // matching the anchor is used.
  std::copy_if(words.begin(), words.end(), std::back_inserter(lower),
               [&](const Word& word) { return word.y > top->y; });
  return find_word(lower, text).has_value();
}

std::optional<std::vector<Word>> Window::wait_for(const std::string& name, const Check& check,
                                                  std::chrono::milliseconds timeout) {
  // Every attempt overwrites the same path, so only the last screenshot stays.
  const auto path = next_path(name);
  const auto start = std::chrono::steady_clock::now();
  std::vector<Word> words;
  const bool seen = eventually(
      [&] {
        if (!capture(id(), path)) {
          return false;
        }
        words = read_words(path);
        return check(words);
      },
      timeout);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Logs how long the screen took to appear, or how long it was waited for in vain.
  std::cout << "screen " << path.filename().string() << (seen ? " after " : " not seen in ")
            << waited.count() << " ms" << std::endl;
  if (!seen) {
    return std::nullopt;
  }
  return words;
}

std::optional<std::vector<Word>> Window::wait_for(const std::string& name,
                                                  const std::vector<std::string>& texts,
                                                  std::chrono::milliseconds timeout) {
  return wait_for(
      name,
      [&](const std::vector<Word>& words) {
        return std::all_of(texts.begin(), texts.end(), [&](const std::string& text) {
          return find_word(words, text).has_value();
        });
      },
      timeout);
}

std::optional<std::string> Window::wait_for_qr(const std::string& name) {
  const auto path = next_path(name);
  std::optional<std::string> text;
  eventually([&] {
    // Uses the default 60 s timeout of `eventually`.
    text = capture(id(), path) ? read_qr(path) : std::nullopt;
    return text.has_value();
  });
  return text;
}

void Window::click(const Word& word) {
  // Clicks the middle of the box: x 100, width 40 gives 120.
  click_at(word.x + word.width / 2, word.y + word.height / 2);
}

void Window::click_at(int x, int y) {
  command_output("xdotool mousemove --window " + quote(id()) + " " + std::to_string(x) + " " +
                 std::to_string(y) + " sleep 0.1 click 1");
}

void Window::press(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    command_output("xdotool key " + quote(key));
    std::this_thread::sleep_for(150ms);
  }
}

void Window::scroll(int notches) {
  // X button 5 is wheel down and 4 is wheel up; zero notches repeats button 4 zero times.
  const std::string button = notches > 0 ? "5" : "4";
  // The pointer first moves to 200,300 inside the window so the wheel events reach it.
  command_output("xdotool mousemove --window " + quote(id()) + " 200 300 click --repeat " +
                 std::to_string(std::abs(notches)) + " --delay 50 " + button);
}

void Window::close() {
  // Needs a visible window: with none, `id()` is empty and `std::stoul` throws.
  const auto window = std::stoul(id());
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, sent straight to the window since no
  // window manager relays it.
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

bool Window::pick_folder(const std::string& title, const fs::path& folder) {
  std::string picker;
  // The picker is its own window, found by its exact title rather than the application's.
  if (!eventually([&] { return !(picker = find(title)).empty(); })) {
    return false;
  }
  // A busy machine maps the picker well before it draws it, and keys sent in between went astray
  // (Ctrl+L reached the location as a plain "l"); so keys wait until its buttons show.
  const auto shot = next_path("folder-picker");
  // The outcome is ignored; after the timeout the keys are sent anyway.
  eventually([&] { return capture(picker, shot) && find_word(read_words(shot), "Cancel"); });
  // Without a window manager nothing gives the new window the keyboard. Ctrl+A: the path replaces
  // whatever the location held.
  command_output("timeout 60 xdotool windowfocus --sync " + picker +
                 " key ctrl+l sleep 0.3 key ctrl+a type --delay 20 " +
                 quote(folder.string() + "/"));
  // Overwrites the earlier picker shot, so the kept one shows the typed path before it is
  // confirmed.
  capture(picker, shot);
  press({"Return"});
  // Success means the picker window has gone.
  return eventually([&] { return find(title).empty(); });
}

std::optional<TrayMenu> TrayMenu::find(pid_t pid) {
  const std::string bus =
      "gdbus call --session --dest org.freedesktop.DBus --object-path "
      "/org/freedesktop/DBus --method org.freedesktop.DBus.";
  const auto names = command_output(bus + "ListNames 2>/dev/null");
  // Only unique names like ':1.42' are taken; well-known names share their owners with them.
  static const std::regex unique_name(R"('(:[0-9.]+)')");
  for (auto it = std::sregex_iterator(names.begin(), names.end(), unique_name);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    const auto owner =
        command_output(bus + "GetConnectionUnixProcessID " + quote(name) + " 2>/dev/null");
    // Compares the exact gdbus reply text, e.g. "(uint32 4242,)" plus newline, to the process id.
    if (owner != "(uint32 " + std::to_string(pid) + ",)\n") {
      continue;
    }
    // Each object is printed as "node <path> {" and its interfaces follow it. A connection that
    // the process opened for something else may never answer, hence the time limit.
    const auto objects =
        command_output("timeout 5 gdbus introspect --session --recurse --only-properties --dest " +
                       quote(name) + " --object-path / 2>/dev/null");
    // Remembers the latest node path, so a dbusmenu interface line belongs to the node printed
    // above it; the first such node wins.
    static const std::regex node(R"(^\s*node (/\S*) \{)");
    std::istringstream lines(objects);
    std::string line;
    std::string path;
    while (std::getline(lines, line)) {
      std::smatch found;
      if (std::regex_search(line, found, node)) {
        path = found[1];
      } else if (line.find("interface com.canonical.dbusmenu ") != std::string::npos) {
        return TrayMenu(name, path);
      }
    }
  }
  return std::nullopt;
}

std::vector<TrayMenu::Item> TrayMenu::items() const {
  // Fetched anew on each call, so labels reflect the menu's current state.
  return ruskel::testing::parse_dbus_menu_layout(
      command_output(ruskel::testing::dbus_menu_layout_command(bus_name_, path_) + " 2>&1"));
}

std::optional<TrayMenu::Item> TrayMenu::item(const std::string& label) const {
  // The first item with this exact label wins.
  for (const auto& entry : items()) {
    if (entry.label == label) {
      return entry;
    }
  }
  return std::nullopt;
}

bool TrayMenu::click(const std::string& label) const {
  const auto entry = item(label);
  if (!entry) {
    return false;
  }
  // gdbus prints the empty reply "()" when the call went through.
  return command_output(ruskel::testing::dbus_menu_click_command(bus_name_, path_, entry->id) +
                        " 2>&1")
      .starts_with("()");
}

// Blocks for up to 60 s until dbus-monitor has written something; the result is not checked.
NotificationWatch::NotificationWatch(const fs::path& log)
    : monitor_("dbus-monitor",
               {"--session",
                "type='method_call',interface='org.freedesktop.Notifications',"
                "member='Notify'"},
               log) {
  // dbus-monitor prints its own connection's NameAcquired signal once it listens.
  eventually([this] { return !calls().empty(); });
}

}  // namespace ruskel::e2e
