// The shell inside a desktop session of its own (tests/desktop/session.sh), in this process: the
// real set-up, window, web view, scheme and bridge, with a test page that drives the commands and
// reports what it saw. A phone pairs and sends a document over loopback HTTP while the window is
// hidden; its events reach the page, the tray and the notification service.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "core/companion/companion.h"
#include "core/server/server.h"
#include "core/util.h"
#include "desktop/app.h"
#include "desktop/commands.h"
#include "desktop/platform/application.h"
#include "desktop/platform/gtk_desktop.h"
#include "desktop/platform/main_window.h"
#include "desktop/platform/tray.h"
#include "desktop/shell.h"
#include "desktop/tray.h"
#include "tests/support/engine_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_phone.h"

namespace ruskel::platform {
const AssetTable& test_page_assets();
}

namespace ruskel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  if (pipe != nullptr) {
    pclose(pipe);
  }
  return out;
}

// What the page reported, in order.
class Reports {
 public:
  void add(std::string name, json value) {
    std::lock_guard lock(mutex_);
    items_.emplace_back(std::move(name), std::move(value));
    changed_.notify_all();
  }
  // The first report of that name whose value passes the test, waiting for it.
  std::optional<json> wait(
      const std::string& name,
      const std::function<bool(const json&)>& fits = [](const json&) { return true; }) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    changed_.wait_for(lock, 30s, [&] {
      for (const auto& [n, v] : items_) {
        if (n == name && fits(v)) {
          found = v;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t count(const std::string& name, const std::function<bool(const json&)>& fits) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(items_.begin(), items_.end(),
                      [&](const auto& item) { return item.first == name && fits(item.second); }));
  }
  // Waits until there are more than `seen` reports of that name passing the test.
  bool wait_more(const std::string& name, std::size_t seen,
                 const std::function<bool(const json&)>& fits) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] {
      return static_cast<std::size_t>(std::count_if(
                 items_.begin(), items_.end(),
                 [&](const auto& item) { return item.first == name && fits(item.second); })) > seen;
    });
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (const auto& item : items_) {
      if (item.first == name) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> items_;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 exchange with the companion on loopback.
HttpAnswer http(std::uint16_t port, const testing::PhoneRequest& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return {};
  }
  std::string text = request.method + " " + request.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     "Connection: close\r\nContent-Length: " + std::to_string(request.body.size()) +
                     "\r\n";
  for (const auto& [name, value] : request.headers) {
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  text.append(request.body.begin(), request.body.end());
  for (std::size_t sent = 0; sent < text.size();) {
    const auto n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  HttpAnswer answer;
  if (reply.size() > 12) {
    answer.status = std::stoi(reply.substr(9, 3));
  }
  if (const auto end = reply.find("\r\n\r\n"); end != std::string::npos) {
    answer.body = reply.substr(end + 4);
  }
  return answer;
}

// The phone's whole road: pairing with the offer, then one document in three chunks.
void pair_and_send(std::uint16_t port, const std::string& url, const testing::Document& document) {
  testing::TestPhone phone("phone-bridge-01", "Pixel");
  const auto offer = testing::PairOffer::from_url(url);
  ASSERT_TRUE(offer);
  const auto pair_body = phone.pair_body(*offer);
  testing::PhoneRequest pair{"POST",
                             "/v1/pair",
                             {{"content-type", "application/json"}},
                             Bytes(pair_body.begin(), pair_body.end())};
  const auto paired = http(port, pair);
  ASSERT_EQ(paired.status, 200) << paired.body;
  ASSERT_TRUE(phone.finish_pairing(paired.body));

  const auto start = document.start_body();
  auto answer = http(port, phone.request("POST", "/v1/transfers", as_bytes(start), util::now_ms()));
  ASSERT_EQ(answer.status, 200) << answer.body;
  for (std::uint64_t i = 0; i < document.total_chunks(); ++i) {
    const auto chunk =
        phone.encrypt_chunk(document.transfer_id, i, document.total_chunks(), document.chunk(i));
    answer = http(
        port, phone.request(
                  "PUT", "/v1/transfers/" + document.transfer_id + "/chunks/" + std::to_string(i),
                  chunk, util::now_ms()));
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  answer = http(port, phone.request("POST", "/v1/transfers/" + document.transfer_id + "/complete",
                                    {}, util::now_ms()));
  ASSERT_EQ(answer.status, 200) << answer.body;
}

std::string tray_layout() {
  return shell(
      "gdbus call --session --dest app.ruskel.bridgetest --object-path "
      "/org/ayatana/NotificationItem/ruskel/Menu --method com.canonical.dbusmenu.GetLayout -- 0 -1 "
      "'[]' 2>&1");
}

// Whether a person could see a window of the application: mapped and on the screen. Main thread.
bool window_in_sight(platform::Application& application) {
  GdkWindow* root = gdk_get_default_root_window();
  const GdkRectangle screen{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
  for (GList* item = gtk_application_get_windows(application.native()); item != nullptr;
       item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (!gtk_widget_get_mapped(window)) {
      continue;
    }
    GdkRectangle frame;
    gdk_window_get_frame_extents(gtk_widget_get_window(window), &frame);
    if (gdk_rectangle_intersect(&frame, &screen, nullptr)) {
      return true;
    }
  }
  return false;
}

// The colour that the X server paints into a part of the application's window that nobody has
// drawn yet, as GDK writes colours ("rgb(r,g,b)"), or "" when it paints none of its own. Main
// thread.
std::string window_background(platform::Application& application) {
  GList* windows = gtk_application_get_windows(application.native());
  GdkWindow* window =
      windows != nullptr ? gtk_widget_get_window(GTK_WIDGET(windows->data)) : nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  cairo_pattern_t* pattern =
      window != nullptr ? gdk_window_get_background_pattern(window) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  GdkRGBA colour{0, 0, 0, 0};
  if (pattern == nullptr ||
      cairo_pattern_get_rgba(pattern, &colour.red, &colour.green, &colour.blue, &colour.alpha) !=
          CAIRO_STATUS_SUCCESS) {
    return "";
  }
  gchar* text = gdk_rgba_to_string(&colour);
  std::string answer(text);
  g_free(text);
  return answer;
}

// Runs the function on the main thread and waits for its answer.
template <typename F>
auto on_main(F function) {
  auto answer = std::make_shared<std::promise<decltype(function())>>();
  auto future = answer->get_future();
  platform::run_on_main([answer, function] { answer->set_value(function()); });
  return future.get();
}

TEST(DesktopBridge, PageAndPhoneReachTheShellThroughItsRealParts) {
  testing::TempDir dir;
  setenv("RUSKEL_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("RUSKEL_SECRET_STORE", "file", 1);
  setenv("RUSKEL_PORT", "0", 1);
  fs::create_directories(dir / "Scans");

  Reports reports;
  server::Runtime runtime(2, 4);
  std::optional<platform::GtkDesktop> desktop;
  std::optional<App> app;
  platform::Application application(
      "app.ruskel.bridgetest",
      platform::ApplicationHooks{
          [&]() -> Result<void> {
            desktop->create_window(
                // However slow the machine, the window waits for the page's first frame here.
                platform::WindowSettings{"Ruskel", "", 440, 640, 380, 520, 10min},
                platform::test_page_assets(),
                [&](platform::BridgeCall call) {
                  if (call.command == "report") {
                    const auto name = call.args.value("name", "");
                    const bool frame = name == "busy frame" || name == "first screen";
                    reports.add(name, frame ? json(window_in_sight(application))
                                            : call.args.value("value", json()));
                    call.reply(platform::BridgeReply(nullptr));
                    return true;
                  }
                  return invoke_handler(*app, std::move(call));
                },
                [&] { on_window_event(*app, "main", WindowEvent::close_requested); });
            return setup_app(*app, {"desktop_bridge_test"});
          },
          [&](const std::vector<std::string>& args, const std::string& cwd) {
            on_second_instance(*app, args, cwd);
          },
          [&](platform::RunEvent event) { on_run_event(*app, event); },
          setup_failure_notice,
      });
  desktop.emplace(application, "Ruskel", "app.ruskel.bridgetest");
  app.emplace(*desktop, platform::Autostart("app.ruskel.bridgetest", "Ruskel", "/bin/true"),
              runtime);
  ASSERT_TRUE(platform::Application::open_display());

  pid_t monitor = -1;
  std::thread driver([&] {
    const auto stop = [&] { application.quit(0); };
    if (!reports.wait("ready")) {
      ADD_FAILURE() << "the page never got ready";
      return stop();
    }
    // Set-up asked for the window at once, but it came in sight only after the page had painted
    // its first screen with its data: never as an empty box, nor with "Starting…" alone, however
    // many frames the page draws before its data comes.
    const auto any = [](const json&) { return true; };
    ASSERT_TRUE(reports.wait_more("busy frame", 29, any));
    EXPECT_EQ(reports.count("busy frame", [](const json& in_sight) { return in_sight == true; }),
              0U);
    desktop->emit("test://data", R"("Ready")");
    EXPECT_EQ(reports.wait("first screen"), json(false));
    bool in_sight = false;
    for (int i = 0; i < 600 && !in_sight; ++i) {
      in_sight = on_main([&] { return window_in_sight(application); });
      if (!in_sight) {
        std::this_thread::sleep_for(100ms);
      }
    }
    EXPECT_TRUE(in_sight);
    // The window's own background is the page's (#2a3b4c), never the X server's black.
    std::string background;
    for (int i = 0; i < 600 && background != "rgb(42,59,76)"; ++i) {
      background = on_main([&] { return window_background(application); });
      if (background != "rgb(42,59,76)") {
        std::this_thread::sleep_for(100ms);
      }
    }
    EXPECT_EQ(background, "rgb(42,59,76)");
    auto engine = app->app_state()->server->companion();
    // Receive into a folder of the test's own.
    with_state(*engine,
               [&](companion::CompanionState& state) { state.config.folder = dir / "Scans"; });
    hide_main_window(*app);
    const auto status_changed = [](const json& e) { return e["type"] == "statusChanged"; };
    const auto before = reports.count("event", status_changed);
    engine->set_paused(false);
    EXPECT_TRUE(reports.wait_more("event", before, status_changed));
    const auto ready = "Ready · Saving to " + util::folder_label(dir / "Scans");
    for (int i = 0; i < 600 && tray_layout().find(ready) == std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(tray_layout().find(ready), std::string::npos) << tray_layout();

    const fs::path notes = dir / "notifications.txt";
    // Opened before the fork: the child of a process with threads must not allocate.
    const int notes_fd = ::open(notes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    monitor = fork();
    if (monitor == 0) {
      dup2(notes_fd, 1);
      execlp("dbus-monitor", "dbus-monitor", "--session",
             "interface='org.freedesktop.Notifications',member='Notify'", nullptr);
      _exit(127);
    }
    ::close(notes_fd);
    // It watches once the bus has taken its own name away, which it prints last on starting.
    for (int i = 0; i < 600 && read(notes).find("member=NameLost") == std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(read(notes).find("member=NameLost"), std::string::npos)
        << "dbus-monitor did not start";

    testing::Document document;
    document.transfer_id = "transfer-bridge-01";
    document.filename = "Scan.pdf";
    document.content = Bytes(2500, 0x25);
    document.chunk_size = 1000;
    pair_and_send(app->app_state()->server->port(),
                  app->app_state()->server->pairing_offer(10000).url, document);
    for (const char* type : {"phonePaired", "phonesChanged", "transferProgress", "fileSaved"}) {
      SCOPED_TRACE(type);
      EXPECT_TRUE(reports.wait("event", [type](const json& e) { return e["type"] == type; }));
    }
    EXPECT_TRUE(fs::exists(dir / "Scans" / "Scan.pdf"));
    const auto saw_notification = [&] {
      const auto text = read(notes);
      return text.find("\"Saved Scan.pdf\"") != std::string::npos &&
             text.find("\"From Pixel · " + util::folder_label(dir / "Scans") + "\"") !=
                 std::string::npos;
    };
    for (int i = 0; i < 600 && !saw_notification(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(saw_notification()) << read(notes);
    // Not installed, the application's icon name resolves nowhere: the notification names the
    // icon file that the tray wrote, which exists.
    const auto icon_file = platform::tray_icon_folder("ruskel") / (std::string(kIconName) + ".svg");
    EXPECT_TRUE(fs::exists(icon_file)) << icon_file;
    EXPECT_NE(read(notes).find("string \"" + icon_file.string() + "\""), std::string::npos)
        << read(notes);
    // Names from a phone reach a markup-reading notification service escaped, shown as they are.
    companion::TransferFailed failed;
    failed.filename = "Q&A.pdf";
    failed.message = "<b>bold</b> & more";
    engine->emit({failed});
    const auto saw_failure = [&] {
      const auto text = read(notes);
      return text.find("\"Couldn't save Q&A.pdf\"") != std::string::npos &&
             text.find("\"&lt;b&gt;bold&lt;/b&gt; &amp; more\"") != std::string::npos;
    };
    for (int i = 0; i < 600 && !saw_failure(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(saw_failure()) << read(notes);

    // The real folder picker: cancelled, then a folder typed into it.
    const auto picker = [&](const std::string& keys) {
      std::string id;
      for (int i = 0; i < 600 && id.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        id = shell(
            "xdotool search --onlyvisible --name '^Choose where scans are saved$' | head -n1");
      }
      ASSERT_FALSE(id.empty()) << "no folder picker";
      id.pop_back();
      shell("xdotool windowfocus --sync " + id + " " + keys);
    };
    const auto chosen = [](const json&) { return true; };
    desktop->emit("test://choose", "null");
    picker("key Escape");
    EXPECT_TRUE(reports.wait_more("chosen", 0, chosen));
    fs::create_directories(dir / "Picked");
    desktop->emit("test://choose", "null");
    picker("key ctrl+l type --delay 20 '" + (dir / "Picked").string() + "/'");
    picker("key Return");
    EXPECT_TRUE(reports.wait_more("chosen", 1, chosen));
    EXPECT_EQ(engine->folder(), dir / "Picked");

    // The tray's "Pair a phone…" shows the window and sends the page to pairing.
    platform::run_on_main([&] { on_tray_menu_event(*app, "pair"); });
    EXPECT_TRUE(reports.wait("navigate"));
    stop();
  });

  const int status = application.run(0, nullptr);
  driver.join();
  if (monitor > 0) {
    kill(monitor, SIGTERM);
    waitpid(monitor, nullptr, 0);
  }
  EXPECT_EQ(status, 0);

  const auto snapshot = reports.wait("snapshot");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["ok"]["version"], "0.1.0");
  EXPECT_EQ((*snapshot)["ok"]["secretStore"], "file");

  // The command's event reached the page before its answer.
  const auto paused = reports.wait("paused");
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["reply"]["ok"]["paused"], true);
  EXPECT_EQ((*paused)["seenBefore"], json::parse(R"([{"type":"statusChanged"}])"));

  EXPECT_EQ(reports.wait("unknown"), json({{"err", platform::kUnknownCommand}}));
  EXPECT_EQ(reports.wait("mistyped"),
            json({{"err", "The command set_paused needs the argument paused as true or false."}}));
  EXPECT_EQ(reports.wait("raw"),
            json({{"err", json({{"err", platform::kUnreadableCall}}).dump()}}));
  EXPECT_EQ(reports.wait("inline script"), true);
  EXPECT_EQ(reports.wait("eval"), "blocked");
  EXPECT_FALSE(reports.has("dropped listener ran"));

  // The document's policy is in force: the page may not fetch, even from its own origin.
  const auto fetched = reports.wait("fetch");
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(fetched->contains("err")) << *fetched;
  EXPECT_EQ(reports.wait("navigate"), "pair");
  EXPECT_EQ(reports.wait("chosen"), json({{"ok", nullptr}}));
  const auto picked =
      reports.wait("chosen", [](const json& r) { return r.contains("ok") && r["ok"].is_object(); });
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)["ok"]["folder"], (dir / "Picked").string());
}

// The window is no browser: a right click offers editing and copying only, and where there is
// nothing to edit or copy it shows no menu at all.
TEST(DesktopBridge, APageProcessThatKeepsDyingIsLoadedAgainAfterGrowingPauses) {
  struct Case {
    int ends_in_a_row;
    std::chrono::milliseconds pause;
  };
  const std::array<Case, 7> cases{{
      {1, 0ms},
      {2, 1s},
      {3, 2s},
      {4, 4s},
      {7, 32s},
      {8, 60s},
      {1000, 60s},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ends_in_a_row);
    EXPECT_EQ(platform::page_reload_pause(c.ends_in_a_row), c.pause);
  }
}

TEST(DesktopBridge, TheContextMenuKeepsEditingAndDropsTheBrowsersItems) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  constexpr auto kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  struct Case {
    const char* where;
    std::vector<WebKitContextMenuAction> offered;
    std::vector<WebKitContextMenuAction> kept;
  };
  const std::array cases{
      Case{"the page",
           {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
            WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
           {}},
      Case{"a text field",
           {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
            WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator,
            WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator,
            WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
           {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
            WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator,
            WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      Case{
          "selected text in a link",
          {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
           WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, kSeparator,
           WEBKIT_CONTEXT_MENU_ACTION_COPY, kSeparator, kSeparator,
           WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator},
          {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.where);
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (const auto action : test.offered) {
      webkit_context_menu_append(
          menu, action == kSeparator ? webkit_context_menu_item_new_separator()
                                     : webkit_context_menu_item_new_from_stock_action(action));
    }
    EXPECT_EQ(platform::trim_context_menu(menu), test.kept.empty());
    std::vector<WebKitContextMenuAction> kept;
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
      auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
      kept.push_back(webkit_context_menu_item_is_separator(entry)
                         ? kSeparator
                         : webkit_context_menu_item_get_stock_action(entry));
    }
    EXPECT_EQ(kept, test.kept);
    g_object_unref(menu);
  }
}

}  // namespace
}  // namespace ruskel::desktop
