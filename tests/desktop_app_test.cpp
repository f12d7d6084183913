// The application as a user meets it, inside a desktop session of its own (tests/desktop/
// session.sh): the window with the rendered page, closing to the tray, the tray's menu driven over
// D-Bus (com.canonical.dbusmenu), the single instance and the hidden start.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/desktop_session.h"
#include "tests/support/dbus_menu.h"
#include "tests/support/temp_dir.h"

namespace ruskel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ruskel::testing::dbus_menu_click_command;
using ruskel::testing::dbus_menu_layout_command;
using ruskel::testing::DbusMenuItem;
using ruskel::testing::parse_dbus_menu_layout;

constexpr char kBusName[] = "app.ruskel.companion";
constexpr char kMenuPath[] = "/org/ayatana/NotificationItem/ruskel/Menu";

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command and returns what it printed; status in *status when asked.
std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  const int raw = pipe != nullptr ? pclose(pipe) : -1;
  if (status != nullptr) {
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  return out;
}

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// One run of the application with its output in a file.
class AppProcess {
 public:
  // Everything the child needs is made before the fork: this process has threads (the panel's
  // D-Bus), and an allocation in the child can wait for ever on a lock one of them held.
  AppProcess(const fs::path& data_dir, const fs::path& output, std::vector<std::string> args = {},
             bool with_display = true)
      : output_(output) {
    std::vector<char*> argv{const_cast<char*>(RUSKEL_APP)};
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> settings{"RUSKEL_DATA_DIR=" + data_dir.string(), "RUSKEL_PORT=0"};
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!text.starts_with("RUSKEL_DATA_DIR=") && !text.starts_with("RUSKEL_PORT=") &&
          (with_display || !text.starts_with("DISPLAY="))) {
        env.push_back(*entry);
      }
    }
    for (auto& setting : settings) {
      env.push_back(setting.data());
    }
    env.push_back(nullptr);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      execve(RUSKEL_APP, argv.data(), env.data());
      _exit(127);
    }
    ::close(fd);
  }
  ~AppProcess() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  std::string output() const { return read(output_); }
  bool running() const { return !status_ && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // The exit status, once it has ended within the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
    eventually(
        [this] {
          int raw = 0;
          if (!status_ && waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          }
          return status_.has_value();
        },
        timeout);
    return status_;
  }
  bool wait_listening() {
    return eventually(
        [this] { return output().find("companion listening on port ") != std::string::npos; });
  }
  void terminate() { kill(pid_, SIGTERM); }
  pid_t pid() const { return pid_; }

 private:
  fs::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The id of the visible main window, or "".
std::string visible_window() {
  const auto id = shell("xdotool search --onlyvisible --name '^Ruskel$' 2>/dev/null | head -n1");
  return id.substr(0, id.find('\n'));
}

bool window_visible() {
  return !visible_window().empty();
}

// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
void close_window() {
  ASSERT_TRUE(eventually(window_visible));
  e2e::Window(fs::path(RUSKEL_ARTIFACTS) / "desktop_app_shots").close();
}

// Distinct colours on the screen: a blank view has a handful, a rendered page many.
int screen_colours(const fs::path& shot) {
  shell("import -window root " + shot.string());
  const auto text = shell("convert " + shot.string() + " -format %k info:");
  return text.empty() ? 0 : std::stoi(text);
}

// The application's page process, or "".
std::string page_process(pid_t app) {
  const auto pid = shell("pgrep -P " + std::to_string(app) + " -f WebKitWebProcess | head -n1");
  return pid.substr(0, pid.find('\n'));
}

std::vector<DbusMenuItem> tray_menu() {
  return parse_dbus_menu_layout(shell(dbus_menu_layout_command(kBusName, kMenuPath) + " 2>&1"));
}

std::optional<DbusMenuItem> menu_item(const std::string& label) {
  for (const auto& item : tray_menu()) {
    if (item.label == label) {
      return item;
    }
  }
  return std::nullopt;
}

void click(const std::string& label) {
  const auto item = menu_item(label);
  ASSERT_TRUE(item) << "no tray item " << label;
  shell(dbus_menu_click_command(kBusName, kMenuPath, item->id) + " >/dev/null");
}

// Presses keys in the main window, as a person does with it focused, until `done` holds. The
// window can go between finding it and pressing (or a press can be lost while the window manager
// is still mapping it), so a press that changed nothing is made again.
template <typename F>
bool press_in_window_until(const std::string& keys, F&& done) {
  return eventually([&] {
    const auto id = visible_window();
    if (!id.empty()) {
      shell("timeout 20 xdotool windowfocus --sync " + id + " key " + keys + " 2>/dev/null");
    }
    return eventually(done, 10s);
  });
}

bool bus_name_owned() {
  return shell(std::string("gdbus call --session --dest org.freedesktop.DBus --object-path "
                           "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner ") +
               kBusName) == "(true,)\n";
}

size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

// The lines in which GTK, GDK or GLib complain (their criticals and warnings): a start that goes
// as it should has none.
std::string toolkit_complaints(const std::string& output) {
  static const std::regex complaint(
      R"(\([^)]*\): (?:Gdk|Gtk|GLib[-A-Za-z]*)-(?:CRITICAL|WARNING) \*\*[^\n]*)");
  std::string found;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), complaint);
       it != std::sregex_iterator(); ++it) {
    found += it->str() + "\n";
  }
  return found;
}

// An X11 system tray (trayer) at the screen's top right, painted in one colour.
class SystemTray {
 public:
  explicit SystemTray(const std::string& colour) {
    const std::string tint = "0x" + colour;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(null, 1);
      dup2(null, 2);
      execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--height", "32", "--transparent", "true", "--alpha", "0", "--tint", tint.c_str(),
             nullptr);
      _exit(127);
    }
    ::close(null);
  }
  ~SystemTray() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  SystemTray(const SystemTray&) = delete;
  SystemTray& operator=(const SystemTray&) = delete;

  // The pixels of the tray that stand out clearly from its own colour (the icons it holds): a
  // black or grey icon on a dark tray does not.
  static int drawn_pixels(const std::string& colour, const fs::path& shot) {
    const auto id = shell("xdotool search --name '^panel$' | head -n1");
    if (id.empty()) {
      return 0;
    }
    const auto geometry = shell("xdotool getwindowgeometry --shell " + id);
    std::map<std::string, int> values;
    static const std::regex line(R"((X|Y|WIDTH|HEIGHT)=(\d+))");
    for (auto it = std::sregex_iterator(geometry.begin(), geometry.end(), line);
         it != std::sregex_iterator(); ++it) {
      values[(*it)[1]] = std::stoi((*it)[2]);
    }
    if (values["WIDTH"] == 0 || values["HEIGHT"] == 0) {
      return 0;
    }
    shell("import -window root " + shot.string());
    const auto crop = std::to_string(values["WIDTH"]) + "x" + std::to_string(values["HEIGHT"]) +
                      "+" + std::to_string(values["X"]) + "+" + std::to_string(values["Y"]);
    const auto text = shell("convert " + shot.string() + " -crop " + crop +
                            " +repage -fuzz 30% -fill black -opaque '#" + colour +
                            "' -fill white +opaque black -format '%[fx:round(mean*w*h)]' info:");
    return text.empty() ? 0 : std::stoi(text);
  }

 private:
  pid_t pid_ = -1;
};

// A panel's StatusNotifier side on the session bus: the watcher, with a host registered, that
// takes the items' registrations. Runs on a thread of its own.
class StatusNotifierPanel {
 public:
  StatusNotifierPanel() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable{
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              GDBusMethodInvocation* call, gpointer) {
            g_dbus_method_invocation_return_value(call, nullptr);  // RegisterStatusNotifierItem
          },
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
              GError**, gpointer) -> GVariant* {
            const std::string_view name = property;
            if (name == "RegisteredStatusNotifierItems") {
              return g_variant_new_strv(nullptr, 0);
            }
            return name == "ProtocolVersion" ? g_variant_new_int32(0) : g_variant_new_boolean(TRUE);
          },
          nullptr,
          {}};
      const guint object = g_dbus_connection_register_object(
          bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
      const guint name = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                                      G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                      nullptr, nullptr);
      g_main_loop_run(loop_);
      g_bus_unown_name(name);
      g_dbus_connection_unregister_object(bus, object);
      g_dbus_node_info_unref(node);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~StatusNotifierPanel() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  StatusNotifierPanel(const StatusNotifierPanel&) = delete;
  StatusNotifierPanel& operator=(const StatusNotifierPanel&) = delete;

 private:
  static constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// A property of the tray's StatusNotifierItem, as gdbus prints it.
std::string item_property(const std::string& name) {
  return shell(std::string("gdbus call --session --dest ") + kBusName +
               " --object-path /org/ayatana/NotificationItem/ruskel --method "
               "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem " +
               name + " 2>&1");
}

class DesktopApp : public ::testing::Test {
 protected:
  // An earlier test's application can still be going away (its window, its name on the bus):
  // a new one would find it and hand over to it as a second instance.
  void SetUp() override {
    ASSERT_TRUE(eventually([] { return !window_visible() && !bus_name_owned(); }));
  }

  fs::path data() const { return dir_ / "data"; }
  json config() const { return json::parse(read(data() / "config.json"), nullptr, false); }

  testing::TempDir dir_;
};

TEST_F(DesktopApp, ShowsThePageClosesToTheTrayAndQuitsFromIt) {
  AppProcess app(data(), dir_ / "app.log");
  ASSERT_TRUE(app.wait_listening()) << app.output();
  EXPECT_NE(app.output().find("(secrets: keychain, mDNS: "), std::string::npos) << app.output();
  ASSERT_TRUE(eventually(window_visible));
  // The launcher entry names this class (StartupWMClass): the desktop matches the two by it.
  const auto window_class = [] { return shell("xprop -id " + visible_window() + " WM_CLASS"); };
  EXPECT_TRUE(eventually([&] {
    return window_class() ==
           "WM_CLASS(STRING) = \"app.ruskel.companion\", \"app.ruskel.companion\"\n";
  })) << window_class();
  const fs::path shot = fs::path(RUSKEL_ARTIFACTS) / "desktop_app_window.png";
  EXPECT_TRUE(eventually([&] { return screen_colours(shot) > 64; })) << "blank window: " << shot;

  // The tray's menu, as the desktop's panel reads it.
  ASSERT_TRUE(eventually([] { return menu_item("Quit Ruskel").has_value(); }));
  const auto status = tray_menu().front();
  EXPECT_TRUE(status.label.starts_with("Ready · Saving to ")) << status.label;
  EXPECT_NE(status.properties.find("'enabled': <false>"), std::string::npos) << status.properties;
  for (const char* label : {"Open Ruskel", "Pair a phone…", "Pause receiving"}) {
    EXPECT_TRUE(menu_item(label)) << label;
  }

  close_window();
  EXPECT_TRUE(eventually([] { return !window_visible(); }));
  EXPECT_TRUE(app.running());
  // The desktop activating the running application (a launcher click) brings the window back.
  shell(std::string("gdbus call --session --dest ") + kBusName +
        " --object-path /app/ruskel/companion --method org.freedesktop.Application.Activate "
        "'{}' >/dev/null");
  EXPECT_TRUE(eventually(window_visible));
  close_window();
  EXPECT_TRUE(eventually([] { return !window_visible(); }));

  click("Pause receiving");
  EXPECT_TRUE(eventually([&] { return config().value("paused", false); }));
  EXPECT_TRUE(eventually([] { return menu_item("Paused").has_value(); }));
  EXPECT_NE(menu_item("Pause receiving")->properties.find("'toggle-state': <1>"),
            std::string::npos);
  click("Open Ruskel");
  EXPECT_TRUE(eventually(window_visible));

  click("Quit Ruskel");
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_EQ(toolkit_complaints(app.output()), "");
}

TEST_F(DesktopApp, SecondLaunchShowsTheWindowAndExits) {
  {
    AppProcess first(data(), dir_ / "first.log");
    ASSERT_TRUE(first.wait_listening()) << first.output();
    first.terminate();
    ASSERT_EQ(first.wait_exit(), 0);
  }
  // After onboarding a hidden start shows no window.
  auto onboarded = config();
  onboarded["onboarded"] = true;
  std::ofstream(data() / "config.json") << onboarded.dump(2);
  AppProcess app(data(), dir_ / "app.log", {"--hidden"});
  ASSERT_TRUE(app.wait_listening()) << app.output();
  ASSERT_TRUE(eventually([] { return menu_item("Quit Ruskel").has_value(); })) << app.output();
  EXPECT_FALSE(window_visible());

  AppProcess second(data(), dir_ / "second.log", {"--hidden"});
  EXPECT_EQ(second.wait_exit(), 0) << second.output() << app.output();
  EXPECT_TRUE(eventually(window_visible));
  EXPECT_EQ(second.output().find("companion listening"), std::string::npos) << second.output();
  const auto log = app.output();
  EXPECT_EQ(log.find("companion listening"), log.rfind("companion listening")) << log;

  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

// Started from a launcher or at login nobody reads standard error: a failed set-up says in a
// window what failed (the file and the system's reason) and what to do, and the process ends with
// its failure status once that window is closed. Standard error keeps the line.
TEST_F(DesktopApp, SetupFailureShowsAWindowNamingTheFileAndEndsWhenItIsClosed) {
  fs::create_directories(data() / "config.json");
  AppProcess app(data(), dir_ / "app.log");
  e2e::Window window(fs::path(RUSKEL_ARTIFACTS) / "desktop_app_setup_failure");
  const auto shown = window.wait_for("setup-failure", [](const std::vector<e2e::Word>& words) {
    const bool names_file = std::ranges::any_of(words, [](const e2e::Word& word) {
      return word.text.find("config.json") != std::string::npos;
    });
    return names_file && e2e::find_word(words, "couldn't") && e2e::find_word(words, "directory") &&
           e2e::find_word(words, "Close");
  });
  EXPECT_TRUE(shown) << "no failure window: " << window.shots() << "\n" << app.output();
  EXPECT_NE(app.output().find("Failed to setup app: could not read " +
                              (data() / "config.json").string() + ": Is a directory"),
            std::string::npos)
      << app.output();
  EXPECT_TRUE(app.running());

  window.close();
  EXPECT_EQ(app.wait_exit(), 1) << app.output();
  EXPECT_FALSE(window_visible());
}

TEST_F(DesktopApp, SetupFailureWithoutADisplayOnlyWritesToStandardError) {
  fs::create_directories(data() / "config.json");
  AppProcess app(data(), dir_ / "app.log", {}, /*with_display=*/false);
  const auto status = app.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_FALSE(app.output().empty());
  EXPECT_FALSE(window_visible());
}

// As desktop programs do: the answer, status 0, and nothing started (no data folder, no instance).
TEST_F(DesktopApp, HelpAndVersionPrintWithoutStartingTheApplication) {
  struct Case {
    const char* argument;
    const char* starts;
  };
  for (const Case c : {Case{"--help", "Usage: ruskel-companion [--hidden]\n"},
                       Case{"--version", "ruskel-companion "}}) {
    SCOPED_TRACE(c.argument);
    AppProcess app(data(), dir_ / "app.log", {"--hidden", c.argument});
    EXPECT_EQ(app.wait_exit(), 0) << app.output();
    EXPECT_TRUE(app.output().starts_with(c.starts)) << app.output();
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_FALSE(bus_name_owned());
    EXPECT_FALSE(window_visible());
  }
}

TEST_F(DesktopApp, HiddenStartBeforeOnboardingShowsTheWindow) {
  AppProcess app(data(), dir_ / "app.log", {"--hidden"});
  ASSERT_TRUE(app.wait_listening()) << app.output();
  EXPECT_TRUE(eventually(window_visible));
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

// Stock GNOME shows no tray icon at all: the application says so once, and the window's own
// shortcuts and the launcher keep the user in control.
TEST_F(DesktopApp, WithoutATrayHostTheWindowAndTheLauncherKeepTheUserInControl) {
  AppProcess app(data(), dir_ / "app.log");
  ASSERT_TRUE(app.wait_listening()) << app.output();
  ASSERT_TRUE(eventually([&] { return app.output().find("no tray host: ") != std::string::npos; }))
      << app.output();
  EXPECT_NE(app.output().find(" warning ruskel_companion_lib: no tray host: "), std::string::npos)
      << app.output();
  ASSERT_TRUE(eventually(window_visible));

  // A close request: the window hides, the application runs on.
  EXPECT_TRUE(press_in_window_until("ctrl+w", [] { return !window_visible(); }));
  EXPECT_TRUE(app.running());

  {  // the launcher starts the program again
    AppProcess launcher(data(), dir_ / "launcher.log");
    EXPECT_EQ(launcher.wait_exit(), 0) << launcher.output();
  }
  EXPECT_TRUE(eventually(window_visible));
  EXPECT_EQ(count(app.output(), "no tray host: "), 1U) << app.output();

  EXPECT_TRUE(press_in_window_until("ctrl+q", [&] { return app.wait_exit(0ms).has_value(); }))
      << app.output();
  EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

// A StatusNotifier host finds the symbolic icon by name and draws it in the panel's colour; the
// files it needs are where the item says, also before the application is installed.
TEST_F(DesktopApp, AStatusNotifierHostGetsTheSymbolicIconByName) {
  StatusNotifierPanel panel;
  AppProcess app(data(), dir_ / "app.log");
  ASSERT_TRUE(app.wait_listening()) << app.output();
  ASSERT_TRUE(eventually([&] {
    return app.output().find("tray icon shown by a StatusNotifier host") != std::string::npos;
  })) << app.output();
  EXPECT_EQ(app.output().find("no tray host"), std::string::npos) << app.output();
  EXPECT_TRUE(eventually([] {
    return item_property("IconName") == "(<'app.ruskel.companion-symbolic'>,)\n";
  })) << item_property("IconName");
  static const std::regex quoted(R"('([^']+)')");
  std::smatch path;
  const auto theme_path = item_property("IconThemePath");
  ASSERT_TRUE(std::regex_search(theme_path, path, quoted)) << theme_path;
  EXPECT_EQ(read(fs::path(path[1].str()) / "app.ruskel.companion-symbolic.svg").rfind("<svg", 0),
            0U);
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

// An X11 system tray draws the icon as it is: the plain icon, which shows on dark and light
// trays alike. A tray that comes and goes is noticed each time.
TEST_F(DesktopApp, TheTrayIconShowsOnDarkAndLightSystemTrays) {
  AppProcess app(data(), dir_ / "app.log");
  ASSERT_TRUE(app.wait_listening()) << app.output();
  ASSERT_TRUE(eventually([&] { return app.output().find("no tray host: ") != std::string::npos; }));
  for (const std::string colour : {"202020", "f0f0f0"}) {
    SCOPED_TRACE(colour);
    const auto shown_before = count(app.output(), "tray icon shown in the system tray");
    const auto no_host_before = count(app.output(), "no tray host: ");
    {
      SystemTray tray(colour);
      EXPECT_TRUE(eventually([&] {
        return count(app.output(), "tray icon shown in the system tray") > shown_before;
      })) << app.output();
      const auto shot = fs::path(RUSKEL_ARTIFACTS) / ("desktop_app_tray_" + colour + ".png");
      // A 22-pixel icon has some 400 pixels; a dark icon on the dark tray has next to none.
      EXPECT_TRUE(eventually([&] { return SystemTray::drawn_pixels(colour, shot) > 150; }))
          << "icon not visible: " << shot;
    }
    // The tray's leaving is reported once more.
    EXPECT_TRUE(eventually([&] { return count(app.output(), "no tray host: ") > no_host_before; }))
        << app.output();
  }
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

// The window waits for its page's first frame only so long: a page that does not paint (its
// process stopped here, a machine too busy) gets its window after the limit, and paints into it
// once it runs.
TEST_F(DesktopApp, AWindowWhosePageDoesNotPaintShowsAfterTheLimit) {
  AppProcess app(data(), dir_ / "app.log");
  std::string page;
  // Stopped as soon as it is there, long before it has loaded the page.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (page.empty() && std::chrono::steady_clock::now() < end) {
    page = page_process(app.pid());
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(page.empty()) << app.output();
  kill(std::stoi(page), SIGSTOP);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{std::stoi(page)};

  EXPECT_TRUE(eventually([&] {
    return app.output().find(
               " warning ruskel_companion_lib: the page has not painted within "
               "5000 ms; showing the window anyway") != std::string::npos;
  })) << app.output();
  EXPECT_TRUE(eventually(window_visible));
  kill(std::stoi(page), SIGCONT);
  const fs::path shot = fs::path(RUSKEL_ARTIFACTS) / "desktop_app_late_page.png";
  EXPECT_TRUE(eventually([&] { return screen_colours(shot) > 64; })) << "blank window: " << shot;
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_EQ(toolkit_complaints(app.output()), "");
}

// The page runs in a process of its own. When that process dies (a crash, the kernel's memory
// killer) the window must not stay blank: the page is loaded again in a new one.
TEST_F(DesktopApp, APageProcessThatDiesIsReplacedAndThePageShowsAgain) {
  AppProcess app(data(), dir_ / "app.log");
  ASSERT_TRUE(app.wait_listening()) << app.output();
  ASSERT_TRUE(eventually(window_visible));
  const fs::path shot = fs::path(RUSKEL_ARTIFACTS) / "desktop_app_page_again.png";
  ASSERT_TRUE(eventually([&] { return screen_colours(shot) > 64; })) << "blank window: " << shot;
  const auto first = page_process(app.pid());
  ASSERT_FALSE(first.empty());

  kill(std::stoi(first), SIGKILL);
  EXPECT_TRUE(eventually([&] {
    return app.output().find(
               " warning ruskel_companion_lib: page process ended (crashed); "
               "loading the page again") != std::string::npos;
  })) << app.output();
  std::string current;
  EXPECT_TRUE(eventually([&] {
    current = page_process(app.pid());
    return !current.empty() && current != first;
  }));
  EXPECT_TRUE(eventually([&] { return screen_colours(shot) > 64; })) << "blank window: " << shot;

  // A page process that keeps dying soon after each load is loaded again after growing pauses,
  // which the log says once. Each is killed once it runs its threads: WebKit ends the application
  // when a page process dies before it has started.
  const auto running = [](const std::string& pid) {
    std::error_code ec;
    const fs::directory_iterator tasks("/proc/" + pid + "/task", ec);
    return !ec && std::distance(tasks, fs::directory_iterator()) >= 8;
  };
  for (int end = 2; end <= 3; ++end) {
    SCOPED_TRACE(end);
    const auto ended = current;
    ASSERT_TRUE(eventually([&] { return running(ended); }));
    kill(std::stoi(ended), SIGKILL);
    ASSERT_TRUE(eventually([&] {
      current = page_process(app.pid());
      return !current.empty() && current != ended;
    })) << app.output();
    EXPECT_TRUE(eventually([&] { return screen_colours(shot) > 64; })) << "blank window: " << shot;
  }
  const std::string keeps_ending =
      " warning ruskel_companion_lib: page process keeps ending (crashed); loading the page again "
      "after pauses that grow up to 60 s";
  EXPECT_EQ(count(app.output(), keeps_ending), 1U) << app.output();
  EXPECT_EQ(count(app.output(), "page process ended (crashed)"), 1U) << app.output();
  app.terminate();
  EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace ruskel::desktop
