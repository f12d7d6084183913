// The shell without a display: set-up's environment rules, the commands with their texts,
// the tray's status line and actions, and the forwarding of core events. The engine and its
// server are real (loopback, no advertisement); the desktop facilities are recorded.

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/companion/companion.h"
#include "core/server/server.h"
#include "core/util.h"
#include "desktop/app.h"
#include "desktop/commands.h"
#include "desktop/events.h"
#include "desktop/platform/secret_service.h"
#include "desktop/shell.h"
#include "desktop/tray.h"
#include "tests/desktop/fake_desktop.h"
#include "tests/support/engine_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ruskel::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Reads the whole file in binary mode, so no newline translation happens and later byte-for-byte
// comparisons of config.json before and after a command are exact; a file that cannot be opened
// gives an empty string.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each case pairs a RUSKEL_PORT value with the port expected. Only plain decimal digits pass, with
// at most one leading plus, and the number must fit 0..65535. Leading zeros are accepted ("08080"
// gives 8080) and "0" is kept as 0. Spaces, a sign alone, hex, a minus, "65536" (one past the
// 16-bit maximum) and an overflowing digit string all fall back to 47821.
TEST(DesktopSetup, PortComesFromRuskelPortOrDefaults) {
  struct Case {
    const char* value;
    std::uint16_t port;
  };
  // The array's size must equal the number of entries: surplus slots would be value-initialised to
  // {nullptr, 0} and would demand port 0 for an unset variable.
  const std::array<Case, 16> cases{{
      {nullptr, 47821},
      {"", 47821},
      {"+", 47821},
      {"-", 47821},
      {"-1", 47821},
      {" 8080", 47821},
      {"8080 ", 47821},
      {"0x1F90", 47821},
      {"65536", 47821},
      {"++8080", 47821},
      {"99999999999999999999", 47821},
      {"8080", 8080},
      {"08080", 8080},
      {"+8080", 8080},
      {"65535", 65535},
      {"0", 0},
  }};
  for (const auto& c : cases) {
    // A null value is replaced by "(unset)" because streaming a null const char* into the trace is
    // undefined.
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(parse_port(c.value), c.port);
  }
}

// The match is exact and case-sensitive with no trimming, so "File", "file " and "files" do not
// select the file store, and neither does an unset (null) value.
TEST(DesktopSetup, OnlyTheExactWordFileSelectsTheSecretsFile) {
  EXPECT_TRUE(wants_file_secrets("file"));
  // The cast makes the braced list deduce as const char*; a bare nullptr would have type nullptr_t
  // and the initializer_list deduction would fail.
  for (const char* other : {static_cast<const char*>(nullptr), "", "File", "FILE", "file ", " file",
                            "keychain", "files"}) {
    SCOPED_TRACE(other == nullptr ? "(unset)" : other);
    EXPECT_FALSE(wants_file_secrets(other));
  }
}

// Any argument equal to "--hidden" counts, the first one included. Case variants, a "=value"
// suffix and a single dash do not count.
TEST(DesktopSetup, HiddenOnlyForTheExactArgument) {
  EXPECT_TRUE(started_hidden({"/usr/bin/ruskel-companion", "--hidden"}));
  EXPECT_TRUE(started_hidden({"--hidden"}));  // the program's path counts too
  EXPECT_FALSE(started_hidden({"/usr/bin/ruskel-companion"}));
  EXPECT_FALSE(started_hidden({"/usr/bin/ruskel-companion", "--Hidden", "--hidden=1", "-hidden"}));
}

// The help text must start with the usage line and name every option and variable that set-up
// reads, plus the default port. "-h" gives exactly the same text. When --version comes before
// --help, the answer is the one-line version string built from kAppVersion.
TEST(DesktopSetup, HelpAndVersionAnswerInsteadOfStarting) {
  const auto help = informational_output({"/usr/bin/ruskel-companion", "--help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->starts_with("Usage: ruskel-companion [--hidden]\n")) << *help;
  for (const char* named : {"--hidden", "--version", "RUSKEL_DATA_DIR", "RUSKEL_PORT", "47821",
                            "RUSKEL_SECRET_STORE"}) {
    EXPECT_NE(help->find(named), std::string::npos) << named;
  }
  EXPECT_EQ(informational_output({"ruskel-companion", "-h"}), help);
  EXPECT_EQ(informational_output({"ruskel-companion", "--hidden", "--version", "--help"}),
            "ruskel-companion " + std::string(kAppVersion) + "\n");
  // Anything else starts the application; the program's path is never an option.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"ruskel-companion"},
           {"ruskel-companion", "--hidden"},
           {"ruskel-companion", "--helpful", "-help", "--Version", "version"},
           {"--help"},
       }) {
    // An empty optional means the program starts normally; args.back() identifies the case that
    // failed. {"--help"} alone gives nothing because the first argument is the program's path.
    EXPECT_FALSE(informational_output(args)) << args.back();
  }
}

// The title and headline are fixed, and the details start with the error's own text. For example,
// "could not read /d/config.json: Is a directory" becomes "Could not read /d/config.json: Is a
// directory." followed by a blank line. The advice that follows is chosen by the error's kind:
// EISDIR, EWOULDBLOCK, a locked keyring, timed_out, and a catch-all that points to the log.
TEST(DesktopSetup, AFailureWindowSaysWhatFailedAndWhatToDo) {
  struct Case {
    const char* what;
    Error error;
    const char* details_start;
    const char* advice;
  };
  const std::array<Case, 5> cases{{
      {"a file where one belongs",
       fail_errno(EISDIR, "could not read /d/config.json: Is a directory").error(),
       "Could not read /d/config.json: Is a directory.\n\n", "read and write it"},
      {"the data folder in use",
       fail_errno(EWOULDBLOCK, "The data folder /d is in use by another Ruskel that is running.")
           .error(),
       "The data folder /d is in use", "Quit the other one"},
      {"a locked keyring",
       fail(platform::keyring_locked_error(),
            "the Secret Service's keyring that holds the key is locked")
           .error(),
       "The Secret Service's keyring that holds the key is locked.", "Unlock the keyring"},
      {"a keyring that does not answer",
       fail(Errc::timed_out, "the Secret Service did not answer within 5000 ms").error(),
       "The Secret Service did not answer", "Log out and in again"},
      {"anything else", fail(Errc::other, "no tray").error(), "No tray.",
       "its log has the details"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto notice = setup_failure_notice(c.error);
    EXPECT_EQ(notice.title, "Ruskel");
    EXPECT_EQ(notice.headline, "Ruskel couldn't start");
    EXPECT_TRUE(notice.details.starts_with(c.details_start)) << notice.details;
    EXPECT_NE(notice.details.find(c.advice), std::string::npos) << notice.details;
  }
}

// Only "ready" appends "Saving to" and the folder label. "paused" and "folder_unavailable" ignore
// the label, even though it is set here.
TEST(DesktopTray, StatusLineFollowsTheSnapshot) {
  struct Case {
    const char* status;
    const char* line;
  };
  const std::array<Case, 3> cases{{
      {"folder_unavailable", "Folder missing"},
      {"paused", "Paused"},
      {"ready", "Ready · Saving to Ruskel"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    companion::Snapshot snapshot;
    snapshot.status = c.status;
    snapshot.folder_label = "Ruskel";
    EXPECT_EQ(status_text(snapshot), c.line);
  }
}

// The length is counted in characters, not bytes. Text that fits is returned unchanged. Otherwise
// a head and a tail surround "…" so the result is exactly max_chars long, and the head gets the
// odd character: with 10, 9 characters remain and split 5 + 4; with 9, they split 4 + 4; with 6,
// they split 3 + 2. A limit of 1 leaves only "…" and a limit of 0 leaves nothing.
TEST(DesktopTray, LongFolderNamesAreShortenedInTheMiddle) {
  struct Case {
    const char* text;
    std::size_t max_chars;
    const char* shown;
  };
  const std::array<Case, 8> cases{{
      {"Documents/Ruskel", 40, "Documents/Ruskel"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcde…hijk"},
      {"abcdefghijkl", 9, "abcd…ijkl"},
      // Characters, not bytes: nothing is cut inside one.
      {"ÄÖÜäöüßéèà", 10, "ÄÖÜäöüßéèà"},
      {"ÄÖÜäöüßéèàx", 6, "ÄÖÜ…àx"},
      {"abc", 1, "…"},
      {"abc", 0, ""},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shorten_middle(c.text, c.max_chars), c.shown);
  }

  companion::Snapshot snapshot;
  snapshot.status = "ready";
  // The label is 10 + 100 + 6 = 116 characters, well past the 40 that the status line keeps.
  snapshot.folder_label = "Documents/" + std::string(100, 'x') + "/Scans";
  // 40 characters of the label: its first 20, "…" and its last 19.
  EXPECT_EQ(status_text(snapshot), "Ready · Saving to Documents/xxxxxxxxxx…xxxxxxxxxxxxx/Scans");
}

// A running shell around a real engine and server, with the tray built as set-up builds it.
class DesktopShell : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME points into the temporary folder, so the autostart entry checked later lands
  // under dir_/config. The engine is opened first, then its listener is attached, then the server
  // is started on the shared runtime. The server is handed to the app, and the tray is built last.
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    companion::CompanionOptions options;
    options.data_dir = dir_ / "data";
    options.identifier = "app.example.test";
    options.version = "0.1.0";
    options.folder = dir_ / "Ruskel";
    // This selects the secrets file rather than the desktop keyring, as wants_file_secrets("file")
    // would.
    options.file_secrets = true;
    auto opened = companion::Companion::open(std::move(options));
    ASSERT_TRUE(opened) << opened.error().text();
    engine_ = *opened;
    engine_->add_listener(
        [this](const companion::CoreEvent& event) { forward_core_event(app_, event); });
    server::ServerOptions server_options;
    server_options.companion = engine_;
    server_options.port = 0;
    server_options.ip = "127.0.0.1";
    server_options.advertise = false;
    server_options.loopback_address = true;
    auto started = server::start(*runtime_, std::move(server_options));
    ASSERT_TRUE(started) << started.error().text();
    server_ = *started;
    app_.manage(AppState{server_});
    ASSERT_TRUE(build_tray(app_));
  }
  // Members are destroyed in reverse order of declaration, and runtime_ is declared first. Without
  // the explicit reset it would outlive app_, desktop_ and dir_.
  void TearDown() override {
    if (server_) {
      server_->stop();
      server_.reset();
    }
    // The server's tasks may still be delivering an event to the shell; they end with the
    // runtime, before the shell and the folders they reach go.
    runtime_.reset();
    unsetenv("XDG_CONFIG_HOME");
  }

  // Turns the callback-based bridge into a blocking call. The promise is move-only, so it is
  // shared through a shared_ptr that the copyable callback captures. The wait is capped at 60
  // seconds so that a reply that never comes is recorded as a failure.
  platform::BridgeReply invoke(const std::string& command, json args = json::object()) {
    auto answer = std::make_shared<std::promise<platform::BridgeReply>>();
    auto future = answer->get_future();
    // invoke_handler reports whether the name matched a command; false means the callback is not
    // expected to run.
    const bool taken = invoke_handler(
        app_, platform::BridgeCall{command, std::move(args), [answer](platform::BridgeReply reply) {
                                     answer->set_value(std::move(reply));
                                   }});
    EXPECT_TRUE(taken) << command;
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << command;
    return future.get();
  }
  // On error, the reply's text goes into the failure message and the call yields JSON null.
  // Commands that succeed with no value also give null, so is_null checks rely on the success
  // expectation inside this helper.
  nlohmann::ordered_json ok(const std::string& command, json args = json::object()) {
    auto reply = invoke(command, std::move(args));
    EXPECT_TRUE(reply) << command << ": " << (reply ? "" : reply.error());
    return reply.value_or(nullptr);
  }
  // Returns the error text, or an empty string when the command unexpectedly succeeded.
  std::string err(const std::string& command, json args = json::object()) {
    auto reply = invoke(command, std::move(args));
    EXPECT_FALSE(reply) << command;
    return reply ? "" : reply.error();
  }
  // Parses config.json from disk, so the tests see what was persisted rather than what is held in
  // memory.
  json config() { return json::parse(read(dir_ / "data" / "config.json")); }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : desktop_.emitted()) {
      if (e.channel == "ruskel://event") {
        out.push_back(e.payload);
      }
    }
    return out;
  }
  // The tray is registered under the id "ruskel" by build_tray in SetUp; the pointer is
  // dereferenced without a check.
  testing::FakeTray& tray() { return *desktop_.fake_tray("ruskel"); }
  // Builds the expected ready line with the same label function the engine uses, so the tests do
  // not depend on how a path is labelled.
  std::string ready(const char* folder) const {
    return "Ready · Saving to " + util::folder_label(dir_ / folder);
  }

  // runtime_ is declared before app_ so that it is constructed before app_ dereferences it in its
  // initializer.
  std::unique_ptr<server::Runtime> runtime_ = std::make_unique<server::Runtime>(2, 2);
  testing::TempDir dir_;
  testing::FakeDesktop desktop_;
  // The identifier passed here is what names the autostart entry file "app.example.test.desktop"
  // checked below.
  App app_{desktop_, platform::Autostart("app.example.test", "Ruskel", "/usr/bin/ruskel"),
           *runtime_};
  std::shared_ptr<companion::Companion> engine_;
  std::shared_ptr<server::ServerHandle> server_;
};

// A name matches only when it is byte-identical to a command's name. Case, a trailing space,
// camelCase, a plugin-style name and the empty name are all refused, and no handler runs.
TEST_F(DesktopShell, NamesAreTakenByteForByte) {
  for (const char* name :
       {"Get_snapshot", "get_snapshot ", "getSnapshot", "plugin:clipboard|write_text", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(invoke_handler(app_, platform::BridgeCall{name, json::object(), [](auto) {}}));
  }
}

// Arguments are checked before any work is done: config.json stays byte-identical and no event is
// emitted. A missing argument and a mistyped one get different messages; the mistyped message
// names the type it expects.
TEST_F(DesktopShell, MissingOrMistypedArgumentsRunNothing) {
  const auto before = read(dir_ / "data" / "config.json");
  EXPECT_EQ(err("set_paused"), "The command set_paused needs the argument paused.");
  EXPECT_EQ(err("set_paused", {{"paused", "yes"}}),
            "The command set_paused needs the argument paused as true or false.");
  EXPECT_EQ(err("set_display_name", {{"name", 7}}),
            "The command set_display_name needs the argument name as text.");
  EXPECT_EQ(read(dir_ / "data" / "config.json"), before);
  EXPECT_TRUE(events().empty());
  // Commands without arguments ignore what they are given.
  EXPECT_EQ(ok("get_snapshot", {{"extra", 1}})["version"], "0.1.0");
}

// One call does four things: it returns the new snapshot, saves config.json, emits one
// statusChanged event, and updates the tray. The tray's tooltip is "Ruskel · " followed by the
// status line.
TEST_F(DesktopShell, PauseSavesAnnouncesAndMovesTheTray) {
  const auto snapshot = ok("set_paused", {{"paused", true}});
  EXPECT_EQ(snapshot["paused"], true);
  EXPECT_EQ(snapshot["status"], "paused");
  EXPECT_EQ(config()["paused"], true);
  EXPECT_EQ(events(), std::vector<std::string>{R"({"type":"statusChanged"})"});
  EXPECT_EQ(tray().find("status")->text(), "Paused");
  EXPECT_TRUE(tray().find("pause")->checked());
  EXPECT_EQ(tray().tooltip(), "Ruskel · Paused");

  // The same value again is still saved and announced.
  ok("set_paused", {{"paused", true}});
  // Setting the same value again is not deduplicated: the count goes from 1 to 2.
  EXPECT_EQ(events().size(), 2u);

  // The tray's item acts on the engine's setting, not on its own mark.
  tray().click("pause");
  // The engine was paused, so the click unpauses it. The status returns to the ready line and the
  // check mark clears.
  EXPECT_EQ(config()["paused"], false);
  EXPECT_EQ(tray().find("status")->text(), ready("Ruskel"));
  EXPECT_FALSE(tray().find("pause")->checked());
}

// Asked for by the person (the tray, a second launch, the launcher), the window shows at once,
// whether or not its page has painted; only the start waits for the page's first frame.
TEST_F(DesktopShell, TheTrayASecondLaunchAndTheLauncherShowTheWindowAtOnce) {
  // Each path records one "show". The second launch carries --hidden and still shows the window.
  tray().click("open");
  on_second_instance(app_, {"ruskel-companion", "--hidden"}, "/");
  on_run_event(app_, platform::RunEvent::reopen);
  EXPECT_EQ(desktop_.window_calls(), (std::vector<std::string>{"show", "show", "show"}));
}

// There are seven entries: status, separator, open, pair, pause, separator, quit. Separators have
// an empty id and empty text. The status entry is disabled and shows the live status line, and
// pause is a check entry.
TEST_F(DesktopShell, TrayMenuHasItsItemsAndActions) {
  const auto& entries = tray().entries();
  ASSERT_EQ(entries.size(), 7u);
  const std::array<std::pair<const char*, const char*>, 7> expected{{
      {"status", ""},
      {"", ""},
      {"open", "Open Ruskel"},
      {"pair", "Pair a phone…"},
      {"pause", "Pause receiving"},
      {"", ""},
      {"quit", "Quit Ruskel"},
  }};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].id, expected[i].first);
    EXPECT_EQ(entries[i].text, i == 0 ? ready("Ruskel") : expected[i].second);
  }
  EXPECT_FALSE(entries[0].enabled);
  EXPECT_EQ(entries[4].kind, platform::TrayEntry::Kind::check);
  EXPECT_EQ(tray().tooltip(), "Ruskel · " + ready("Ruskel"));

  // "pair" shows the window and sends the JSON string "pair" on the navigate channel.
  tray().click("pair");
  EXPECT_EQ(desktop_.window_calls(), std::vector<std::string>{"show"});
  ASSERT_EQ(desktop_.emitted().size(), 1u);
  EXPECT_EQ(desktop_.emitted()[0].channel, "ruskel://navigate");
  EXPECT_EQ(desktop_.emitted()[0].payload, "\"pair\"");
  // Clicking the disabled status entry does nothing, and neither does "Open", because ids match
  // case-sensitively. No quit has been requested at this point; "quit" then requests exit code 0.
  tray().click("status");
  tray().click("Open");
  EXPECT_FALSE(desktop_.quit_status());
  tray().click("quit");
  EXPECT_EQ(desktop_.quit_status(), 0);
}

// ordered_json keeps insertion order, so iterating items() yields the keys in the order the reply
// built them.
TEST_F(DesktopShell, SnapshotReachesThePageInItsKeyOrder) {
  const auto snapshot = ok("get_snapshot");
  std::vector<std::string> keys;
  for (const auto& item : snapshot.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"companionId", "displayName", "folder", "folderLabel",
                                            "folderState", "status", "paused", "onboarded",
                                            "openAtLogin", "phones", "recent", "receiving",
                                            "secretStore", "platform", "version"}));
}

// The page names the file manager after the system it runs on.
TEST_F(DesktopShell, PageSnapshotsNameTheSystemTheyRunOn) {
  // The snapshot returned by set_paused has the same shape as get_snapshot's, platform included.
  EXPECT_EQ(ok("get_snapshot")["platform"], "linux");
  EXPECT_EQ(ok("set_paused", {{"paused", true}})["platform"], "linux");
}

// Finishing onboarding twice succeeds both times. It is saved to config.json and emits no event.
TEST_F(DesktopShell, OnboardingIsSavedWithoutAnEvent) {
  EXPECT_EQ(ok("finish_onboarding")["onboarded"], true);
  EXPECT_EQ(ok("finish_onboarding")["onboarded"], true);
  EXPECT_EQ(config()["onboarded"], true);
  EXPECT_TRUE(events().empty());
}

// openAtLogin in the snapshot reads the autostart entry under XDG_CONFIG_HOME, not config.json.
TEST_F(DesktopShell, SnapshotShowsTheLoginItemsActualState) {
  const auto entry = dir_ / "config" / "autostart" / "app.example.test.desktop";
  EXPECT_EQ(ok("get_snapshot")["openAtLogin"], false);
  // On in the system while config.json says off.
  ASSERT_TRUE(app_.login_item().enable());
  EXPECT_EQ(ok("get_snapshot")["openAtLogin"], true);
  EXPECT_EQ(config()["openAtLogin"], false);
  // A login item that cannot be read leaves config.json's value.
  fs::remove(entry);
  // A directory now stands where the entry file was, so the entry cannot be read and the snapshot
  // falls back to config.json's false.
  fs::create_directories(entry);
  EXPECT_EQ(ok("get_snapshot")["openAtLogin"], false);
}

// The command writes config.json and the autostart entry together. None of these calls emits an
// event, since events() still collects everything from the test's start.
TEST_F(DesktopShell, OpenAtLoginChangesTheEntryOrReportsTheRefusal) {
  const auto snapshot = ok("set_open_at_login", {{"enabled", true}});
  EXPECT_EQ(snapshot["openAtLogin"], true);
  EXPECT_EQ(config()["openAtLogin"], true);
  EXPECT_TRUE(fs::exists(dir_ / "config" / "autostart" / "app.example.test.desktop"));
  EXPECT_EQ(ok("set_open_at_login", {{"enabled", false}})["openAtLogin"], false);
  EXPECT_EQ(config()["openAtLogin"], false);

  // The autostart folder's place is taken: the service refuses.
  fs::remove_all(dir_ / "config" / "autostart");
  // A plain file now occupies the autostart folder's path, so the entry cannot be created.
  std::ofstream(dir_ / "config" / "autostart") << "x";
  testing::LogCapture logs;
  // The page gets a generic message, config.json keeps false, and the cause goes to exactly one
  // warning on the commands logger.
  EXPECT_EQ(err("set_open_at_login", {{"enabled", true}}),
            "Ruskel couldn't change the login setting.");
  EXPECT_EQ(config()["openAtLogin"], false);
  const auto warnings = logs.messages("ruskel_companion_lib::commands", spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("open at login: ")) << warnings[0];
  EXPECT_TRUE(events().empty());
}

// Validation is checked case by case. No answer at all means the picker closed. An answer with
// neither path nor flag means a non-local location. A missing path, a regular file and an
// owner-read-only folder are each refused. None of these refusals writes config.json or emits an
// event.
TEST_F(DesktopShell, ChooseFolderTestsTheChoiceBeforeTakingIt) {
  fs::create_directories(dir_ / "ro");
  // Only read and execute are granted to the owner, so the write probe in that folder fails.
  fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    const char* name;
    std::optional<platform::FolderDialogAnswer> answer;
    const char* error;
  };
  const std::array<Case, 5> cases{{
      {"closed", std::nullopt, "The folder picker closed unexpectedly."},
      {"not local", platform::FolderDialogAnswer{false, std::nullopt},
       "That location can't be used. Choose a folder on this computer."},
      {"missing", platform::FolderDialogAnswer{false, dir_ / "gone"}, "That folder doesn't exist."},
      {"file", platform::FolderDialogAnswer{false, dir_ / "file"}, "That isn't a folder."},
      {"read-only", platform::FolderDialogAnswer{false, dir_ / "ro"},
       "Ruskel can't save files in that folder."},
  }};
  const auto before = read(dir_ / "data" / "config.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.picker_answer = c.answer;
    EXPECT_EQ(err("choose_folder"), c.error);
  }
  // An answer with the flag set and no path succeeds with null and changes nothing.
  desktop_.picker_answer = platform::FolderDialogAnswer{true, std::nullopt};
  EXPECT_TRUE(ok("choose_folder").is_null());
  EXPECT_EQ(read(dir_ / "data" / "config.json"), before);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(desktop_.picker_title(), "Choose where scans are saved");

  // The accepted folder is saved as its full path and produces one statusChanged event and a new
  // tray status line.
  fs::create_directories(dir_ / "Scans");
  desktop_.picker_answer = platform::FolderDialogAnswer{false, dir_ / "Scans"};
  const auto snapshot = ok("choose_folder");
  EXPECT_EQ(snapshot["folder"], (dir_ / "Scans").string());
  EXPECT_EQ(snapshot["folderLabel"], util::folder_label(dir_ / "Scans"));
  EXPECT_EQ(config()["folder"], (dir_ / "Scans").string());
  EXPECT_EQ(events(), std::vector<std::string>{R"({"type":"statusChanged"})"});
  EXPECT_EQ(tray().find("status")->text(), ready("Scans"));
  EXPECT_TRUE(fs::is_empty(dir_ / "Scans"));  // the write test leaves nothing behind
}

// With the current folder present, the picker starts there. Once the folder is removed, the picker
// starts in its parent, dir_.
TEST_F(DesktopShell, PickerStartsInTheFolderOrItsParent) {
  desktop_.picker_answer = platform::FolderDialogAnswer{true, std::nullopt};
  fs::create_directories(dir_ / "Ruskel");
  ok("choose_folder");
  EXPECT_EQ(desktop_.picker_start(), dir_ / "Ruskel");
  fs::remove(dir_ / "Ruskel");
  ok("choose_folder");
  EXPECT_EQ(desktop_.picker_start(), dir_.path());
}

// The maintenance task also announces a folder that comes or goes (within 3 s), so these tests
// look at the command's own answer and at the last event rather than count events.
TEST_F(DesktopShell, CreateFolderMakesTheDestinationAgain) {
  // After the folder is removed, the snapshot reports "missing" and create_folder turns it back to
  // "ok".
  fs::remove_all(dir_ / "Ruskel");
  EXPECT_EQ(ok("get_snapshot")["folderState"], "missing");
  const auto snapshot = ok("create_folder");
  EXPECT_EQ(snapshot["folderState"], "ok");
  EXPECT_TRUE(fs::is_directory(dir_ / "Ruskel"));
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back(), R"({"type":"statusChanged"})");
  EXPECT_EQ(tray().find("status")->text(), ready("Ruskel"));
  // Already there: still announced.
  desktop_.clear();
  ok("create_folder");
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back(), R"({"type":"statusChanged"})");
}

// The path lies under a regular file, so it cannot be created. The error names the full path, and
// nothing appears there.
TEST_F(DesktopShell, CreateFolderUnderAFileNamesThePath) {
  std::ofstream(dir_ / "blocker") << "x";
  engine_->set_folder(dir_ / "blocker" / "Scans");
  EXPECT_EQ(err("create_folder"), "Ruskel couldn't create " +
                                      (dir_ / "blocker" / "Scans").string() +
                                      ". Choose another folder.");
  EXPECT_FALSE(fs::exists(dir_ / "blocker" / "Scans"));
}

// The destination's path is handed to the opener and the command answers null. An opener failure
// gives a generic message.
TEST_F(DesktopShell, ShowFolderOpensTheDestination) {
  EXPECT_TRUE(ok("show_folder").is_null());
  EXPECT_EQ(desktop_.opened(), std::vector<std::string>{(dir_ / "Ruskel").string()});
  desktop_.opener_result = fail(Errc::other, "no handler");
  EXPECT_EQ(err("show_folder"), "The folder couldn't be opened.");
}

// The recent list is seeded directly: one entry is a symlink to an existing PDF, and the other is
// a file that does not exist.
TEST_F(DesktopShell, RevealFindsTheRecentFileAndShowsItsTarget) {
  fs::create_directories(dir_ / "Ruskel");
  std::ofstream(dir_ / "Ruskel" / "Scan.pdf") << "%PDF";
  fs::create_symlink(dir_ / "Ruskel" / "Scan.pdf", dir_ / "Ruskel" / "Link.pdf");
  with_state(*engine_, [&](companion::CompanionState& state) {
    store::RecentFile linked;
    linked.name = "Link.pdf";
    linked.path = (dir_ / "Ruskel" / "Link.pdf").string();
    linked.transfer_id = "transfer-linked";
    store::RecentFile gone = linked;
    gone.name = "Gone.pdf";
    gone.path = (dir_ / "Ruskel" / "Gone.pdf").string();
    gone.transfer_id = "transfer-gone";
    state.recent = {linked, gone};
  });
  // transferId is matched exactly and case-sensitively. An unknown id and a listed entry whose
  // file is absent get different messages.
  EXPECT_EQ(err("reveal_file", {{"transferId", "transfer-other"}}),
            "That file is no longer listed.");
  EXPECT_EQ(err("reveal_file", {{"transferId", "TRANSFER-LINKED"}}),
            "That file is no longer listed.");
  EXPECT_EQ(err("reveal_file", {{"transferId", "transfer-gone"}}),
            "That file was moved or deleted.");
  EXPECT_TRUE(ok("reveal_file", {{"transferId", "transfer-linked"}}).is_null());
  // The symlink is resolved, so the revealed path is its target, Scan.pdf. The failure case shares
  // opener_result with show_folder.
  EXPECT_EQ(desktop_.revealed(), std::vector<std::string>{(dir_ / "Ruskel" / "Scan.pdf").string()});
  desktop_.opener_result = fail(Errc::other, "no file manager");
  EXPECT_EQ(err("reveal_file", {{"transferId", "transfer-linked"}}), "The file couldn't be shown.");
}

// A phone is seeded straight into the engine's pairings.
TEST_F(DesktopShell, RemovePhoneRevokesAndAnnounces) {
  with_state(*engine_, [](companion::CompanionState& state) {
    companion::PairedPhone phone;
    phone.meta.phone_id = "phone-0001";
    phone.meta.phone_name = "Pixel";
    phone.meta.platform = "android";
    phone.meta.paired_at_ms = 1000;
    state.pairings.emplace("phone-0001", phone);
  });
  EXPECT_EQ(ok("get_snapshot")["phones"].size(), 1u);
  // An id that differs only by case matches no phone. The call still succeeds, the list stays at
  // one, and nothing is announced.
  EXPECT_EQ(ok("remove_phone", {{"phoneId", "PHONE-0001"}})["phones"].size(), 1u);
  EXPECT_TRUE(events().empty());

  // Removal keeps the record in pairings.json marked revoked; the snapshot's phones list leaves it
  // out.
  EXPECT_EQ(ok("remove_phone", {{"phoneId", "phone-0001"}})["phones"].size(), 0u);
  EXPECT_EQ(events(), std::vector<std::string>{R"({"type":"phonesChanged"})"});
  const auto pairings = json::parse(read(dir_ / "data" / "pairings.json"));
  ASSERT_EQ(pairings.size(), 1u);
  EXPECT_EQ(pairings[0]["revoked"], true);
  // Already revoked: saved and announced again.
  ok("remove_phone", {{"phoneId", "phone-0001"}});
  EXPECT_EQ(events().size(), 2u);
}

// Runs of whitespace collapse to one space and the ends are trimmed, so "  Office   Mac " becomes
// "Office Mac". A 70-character name is cut to 63. Each accepted name emits one event.
TEST_F(DesktopShell, DisplayNameIsCleanedOrRefused) {
  struct Case {
    std::string typed;
    std::string stored;
  };
  const std::array<Case, 2> cases{{
      {"  Office   Mac ", "Office Mac"},
      {std::string(70, 'a'), std::string(63, 'a')},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(ok("set_display_name", {{"name", c.typed}})["displayName"], c.stored);
    EXPECT_EQ(config()["displayName"], c.stored);
  }
  EXPECT_EQ(events().size(), 2u);
  const auto before = read(dir_ / "data" / "config.json");
  // What is left after removing whitespace and control characters is empty, so the name is refused
  // and neither config.json nor the event count changes.
  EXPECT_EQ(err("set_display_name", {{"name", " \t\x01 "}}), "Enter a name for this computer.");
  EXPECT_EQ(read(dir_ / "data" / "config.json"), before);
  EXPECT_EQ(events().size(), 2u);
}

// Without refresh, the same offer is returned, with the same url and expiry, and no event is
// emitted. The reply's keys come in a fixed order.
TEST_F(DesktopShell, PairingOfferKeepsItsLifeOrIsRefreshed) {
  const auto first = ok("get_pairing", {{"refresh", false}});
  const auto again = ok("get_pairing", {{"refresh", false}});
  EXPECT_EQ(first["url"], again["url"]);
  EXPECT_EQ(first["expiresAtMs"], again["expiresAtMs"]);
  std::vector<std::string> keys;
  for (const auto& item : first.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "expiresAtMs", "addresses", "qr"}));
  EXPECT_TRUE(first["url"].get<std::string>().starts_with("ruskel://pair?p="));
  EXPECT_GT(first["qr"]["size"].get<int>(), 0);

  // A refresh issues a new url and emits exactly one pairingRotated event. Its reason is "refresh"
  // and its expiry equals the new offer's.
  const auto refreshed = ok("get_pairing", {{"refresh", true}});
  EXPECT_NE(refreshed["url"], first["url"]);
  ASSERT_EQ(events().size(), 1u);
  const auto rotated = json::parse(events()[0]);
  EXPECT_EQ(rotated["type"], "pairingRotated");
  EXPECT_EQ(rotated["reason"], "refresh");
  EXPECT_EQ(rotated["expiresAtMs"], refreshed["expiresAtMs"]);
}

// The clipboard receives the current offer's url, which a non-refreshing get_pairing returns
// unchanged. A clipboard failure gives a generic message.
TEST_F(DesktopShell, CopyPairingLinkPutsTheUrlOnTheClipboard) {
  EXPECT_TRUE(ok("copy_pairing_link").is_null());
  EXPECT_EQ(desktop_.clipboard(), ok("get_pairing", {{"refresh", false}})["url"]);
  desktop_.clipboard_result = fail(Errc::other, "no display");
  EXPECT_EQ(err("copy_pairing_link"), "The link couldn't be copied.");
}

TEST_F(DesktopShell, EventsReachThePageTrayAndNotifications) {
  companion::FileSaved saved;
  saved.name = "Scan.pdf";
  saved.phone_name = "Pixel";
  saved.folder_label = "Ruskel";
  companion::TransferFailed failed;
  failed.filename = "Broken.pdf";
  failed.code = "checksum_mismatch";
  failed.message = "The file didn't arrive intact.";
  engine_->emit({companion::TransferProgress{}, saved, failed, companion::ErrorEvent{"x"}});
  EXPECT_EQ(events().size(), 4u);
  const auto notes = desktop_.notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].title, "Saved Scan.pdf");
  EXPECT_EQ(notes[0].body, "From Pixel · Ruskel");
  EXPECT_EQ(notes[1].title, "Couldn't save Broken.pdf");
  EXPECT_EQ(notes[1].body, "The file didn't arrive intact.");

  // A notification failure is not passed on. It is logged once as a warning on the
  // "ruskel_companion_lib" logger, with the service's error text.
  desktop_.notify_result = fail(Errc::other, "no notification service");
  testing::LogCapture logs;
  engine_->emit({saved});
  EXPECT_EQ(logs.messages("ruskel_companion_lib", spdlog::level::warn),
            std::vector<std::string>{"notification failed: no notification service"});
}

}  // namespace
}  // namespace ruskel::desktop
