/*
 * Turns the page's bridge calls into engine actions. invoke_handler looks the name up in kCommands
 * and queues the call on a worker. There run_command refuses it until set-up has stored the state,
 * checks the type of the command's one argument, builds a Call and runs the body inside guarded,
 * so an exception becomes an error reply. Bodies answer through the Call with a fresh snapshot, a
 * null or a sentence for the user. choose_folder and copy_pairing_link answer later from the
 * desktop's callbacks, each of which holds a copy of the Call.
 */
#include "desktop/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/log.h"
#include "core/server/server.h"
#include "core/util.h"

namespace ruskel::desktop {

namespace {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using platform::BridgeReply;

// The margin passed to pairing_offer for offers that are shown or copied; get_pairing drops it to
// 0 right after a refresh.
constexpr std::int64_t kOfferMarginMs = 10000;
// What the page is told it runs on, so that it names this system's file manager. The pairing
// reply keeps the engine's own value, which phones may rely on.
constexpr char kPagePlatform[] = "linux";

std::shared_ptr<spdlog::logger> logger() {
  return log::get("ruskel_companion_lib::commands");
}

// One running command: its arguments and the one answer it owes the page.
struct Call {
  App& app;
  // Holding the state keeps the server handle alive until the command has answered.
  std::shared_ptr<const AppState> state;
  json args;
  // Copied with the Call into deferred callbacks, so that a later answer can still reach the page.
  std::function<void(BridgeReply)> reply;

  companion::Companion& engine() const { return *state->server->companion(); }
  server::ServerHandle& server() const { return *state->server; }

  // current_snapshot adds the page platform and the login item's actual setting to the engine's
  // snapshot.
  void answer_snapshot() const { reply(BridgeReply(current_snapshot(app, engine()).to_json())); }
  void answer_null() const { reply(BridgeReply(nullptr)); }
  void answer_error(const std::string& sentence) const { reply(std::unexpected(sentence)); }
};

// Path bytes need not be UTF-8, and nlohmann's JSON throws on invalid UTF-8 when it is dumped, so
// sentences that quote a path go through this.
std::string path_text(const std::filesystem::path& path) {
  return util::to_valid_utf8(path.native());
}

void get_snapshot(const Call& call) {
  call.answer_snapshot();
}

// ordered_json keeps the keys in the order they are set here; "qr" is null when the offer has no
// code.
ordered_json offer_json(const server::PairingOffer& offer) {
  ordered_json qr = nullptr;
  if (offer.qr) {
    qr = ordered_json::object();
    qr["size"] = offer.qr->size;
    qr["path"] = offer.qr->path;
  }
  ordered_json out = ordered_json::object();
  out["url"] = offer.url;
  out["expiresAtMs"] = offer.expires_at_ms;
  out["addresses"] = offer.addresses;
  out["qr"] = std::move(qr);
  return out;
}

void get_pairing(const Call& call) {
  std::int64_t margin = kOfferMarginMs;
  // run_command has already checked that "refresh" is a boolean, so get<bool> does not throw here.
  if (call.args["refresh"].get<bool>()) {
    call.engine().refresh_offer();
    margin = 0;
  }
  call.reply(BridgeReply(offer_json(call.server().pairing_offer(margin))));
}

// The folder picker's start: the destination folder, else its parent, when it is a folder.
std::optional<std::filesystem::path> picker_start(const std::filesystem::path& folder) {
  // A path with no parent is checked twice. Errors from is_directory, such as a missing or
  // unreadable path, count as not a folder.
  const auto parent = folder.has_parent_path() ? folder.parent_path() : folder;
  for (const auto& candidate : {folder, parent}) {
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Proves the folder writable with an empty file that is removed at once.
bool passes_write_test(const std::filesystem::path& folder) {
  // The random tag keeps the probe from matching an existing file, and the leading dot hides it
  // while it exists.
  const auto probe = folder / (".ruskel-write-test-" + crypto::random_tag());
  // Only creation is tried; nothing is written into the probe.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// A broken invariant ends only the command it happens in.
template <typename F>
void guarded(const Call& call, std::string_view name, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    // The exception's text goes only to the log; the page gets the fixed kCommandFailed.
    logger()->error("command {} failed: {}", name, e.what());
    call.reply(std::unexpected(kCommandFailed));
  }
}

void take_chosen_folder(const Call& call,
                        const std::optional<platform::FolderDialogAnswer>& answer) {
  // With no answer, the picker ended without reporting a choice. A cancel is answered with null,
  // not with an error.
  if (!answer) {
    return call.answer_error("The folder picker closed unexpectedly.");
  }
  if (answer->cancelled) {
    return call.answer_null();
  }
  // Not cancelled and no path: the chosen location has no local path.
  if (!answer->path) {
    return call.answer_error("That location can't be used. Choose a folder on this computer.");
  }
  const auto& chosen = *answer->path;
  // folder_state selects the specific message. The write test after it also refuses a folder that
  // folder_state calls ok if a file can't be created there.
  switch (companion::folder_state(chosen)) {
    case companion::FolderState::missing:
      return call.answer_error("That folder doesn't exist.");
    case companion::FolderState::not_a_folder:
      return call.answer_error("That isn't a folder.");
    case companion::FolderState::read_only:
      return call.answer_error("Ruskel can't save files in that folder.");
    case companion::FolderState::ok:
      break;
  }
  if (!passes_write_test(chosen)) {
    return call.answer_error("Ruskel can't save files in that folder.");
  }
  // The engine's statusChanged brings the tray up to date.
  call.engine().set_folder(chosen);
  call.answer_snapshot();
}

void choose_folder(const Call& call) {
  // The picker starts at the current folder, or at its parent when only the parent is a folder;
  // start is empty when neither is.
  const auto start = picker_start(call.engine().folder());
  // The task ends here; the picker's answer continues it on a worker, so no thread waits.
  call.app.desktop().pick_folder("Choose where scans are saved", start,
                                 [call](std::optional<platform::FolderDialogAnswer> answer) {
                                   // The continuation runs as its own task on a worker, inside its
                                   // own guarded, because the first guarded call has already
                                   // returned.
                                   call.app.spawn([call, answer = std::move(answer)] {
                                     guarded(call, "choose_folder",
                                             [&] { take_chosen_folder(call, answer); });
                                   });
                                 });
}

void create_folder(const Call& call) {
  auto& engine = call.engine();
  // On success the engine's statusChanged brings the tray up to date.
  if (auto created = engine.create_folder(); !created) {
    // The engine's error goes to the log; the page gets a sentence that names the folder.
    logger()->warn("create_folder: {}", created.error().text());
    return call.answer_error("Ruskel couldn't create " + path_text(engine.folder()) +
                             ". Choose another folder.");
  }
  call.answer_snapshot();
}

void show_folder(const Call& call) {
  if (auto opened = call.app.desktop().open_path(call.engine().folder()); !opened) {
    logger()->warn("show_folder: {}", opened.error().text());
    return call.answer_error("The folder couldn't be opened.");
  }
  call.answer_null();
}

void reveal_file(const Call& call) {
  // transferId was checked to be a string, so get_ref does not throw.
  const auto& transfer_id = call.args["transferId"].get_ref<const std::string&>();
  const auto path = call.engine().recent_file_path(transfer_id);
  if (!path) {
    return call.answer_error("That file is no longer listed.");
  }
  struct stat info {};
  // stat separates a moved or deleted file from a failure to show it.
  if (::stat(path->c_str(), &info) != 0) {
    return call.answer_error("That file was moved or deleted.");
  }
  std::error_code ec;
  // canonical resolves symlinks and relative parts, so the file manager is given the absolute path
  // of the real file.
  const auto canonical = std::filesystem::canonical(*path, ec);
  if (ec) {
    logger()->warn("reveal_file: {}", ec.message());
    return call.answer_error("The file couldn't be shown.");
  }
  if (auto revealed = call.app.desktop().reveal_path(canonical); !revealed) {
    logger()->warn("reveal_file: {}", revealed.error().text());
    return call.answer_error("The file couldn't be shown.");
  }
  call.answer_null();
}

void remove_phone(const Call& call) {
  call.engine().remove_phone(call.args["phoneId"].get_ref<const std::string&>());
  call.answer_snapshot();
}

void set_paused(const Call& call) {
  call.engine().set_paused(call.args["paused"].get<bool>());
  call.answer_snapshot();
}

void set_open_at_login(const Call& call) {
  const bool enabled = call.args["enabled"].get<bool>();
  const auto& login_item = call.app.login_item();
  // The system's login item changes first. The engine records the choice only when that succeeded,
  // so the two agree.
  auto changed = enabled ? login_item.enable() : login_item.disable();
  if (!changed) {
    logger()->warn("open at login: {}", changed.error().text());
    return call.answer_error("Ruskel couldn't change the login setting.");
  }
  call.engine().set_open_at_login(enabled);
  call.answer_snapshot();
}

void set_display_name(const Call& call) {
  // Cleaning runs before the empty check, so a name made only of spaces or control characters is
  // refused.
  const auto name = util::clean_display_name(call.args["name"].get_ref<const std::string&>());
  if (name.empty()) {
    return call.answer_error("Enter a name for this computer.");
  }
  call.engine().set_display_name(name);
  // The server advertises the cleaned name, the same one the engine now stores.
  call.server().readvertise(name);
  call.answer_snapshot();
}

void finish_onboarding(const Call& call) {
  call.engine().finish_onboarding();
  call.answer_snapshot();
}

void copy_pairing_link(const Call& call) {
  const auto url = call.server().pairing_offer(kOfferMarginMs).url;
  // The reply waits for the clipboard's result. call is copied into the callback so that it
  // outlives this function.
  call.app.desktop().copy_text(url, [call](Result<void> copied) {
    if (!copied) {
      logger()->warn("copy_pairing_link: {}", copied.error().text());
      return call.answer_error("The link couldn't be copied.");
    }
    call.answer_null();
  });
}

enum class ArgType { none, boolean, string };

struct Command {
  std::string_view name;
  std::string_view arg;
  ArgType type;
  void (*body)(const Call&);
};

// Each command's name, its one argument and that argument's JSON type. Commands with ArgType::none
// have an empty argument name and get no argument check.
constexpr auto kCommands = std::to_array<Command>({
    {"get_snapshot", "", ArgType::none, get_snapshot},
    {"get_pairing", "refresh", ArgType::boolean, get_pairing},
    {"choose_folder", "", ArgType::none, choose_folder},
    {"create_folder", "", ArgType::none, create_folder},
    {"show_folder", "", ArgType::none, show_folder},
    {"reveal_file", "transferId", ArgType::string, reveal_file},
    {"remove_phone", "phoneId", ArgType::string, remove_phone},
    {"set_paused", "paused", ArgType::boolean, set_paused},
    {"set_open_at_login", "enabled", ArgType::boolean, set_open_at_login},
    {"set_display_name", "name", ArgType::string, set_display_name},
    {"finish_onboarding", "", ArgType::none, finish_onboarding},
    {"copy_pairing_link", "", ArgType::none, copy_pairing_link},
});

// The shell's own text for a missing or mistyped argument; nothing when the argument is fine.
std::optional<std::string> argument_problem(const Command& command, const json& args) {
  if (command.type == ArgType::none) {
    return std::nullopt;
  }
  // For example, set_paused with {"paused": "yes"} gives "The command set_paused needs the
  // argument paused as true or false."
  const std::string where = "The command " + std::string(command.name) + " needs the argument " +
                            std::string(command.arg);
  const auto found = args.find(command.arg);
  if (found == args.end()) {
    return where + ".";
  }
  const bool fits = command.type == ArgType::boolean ? found->is_boolean() : found->is_string();
  if (fits) {
    return std::nullopt;
  }
  return where + (command.type == ArgType::boolean ? " as true or false." : " as text.");
}

void run_command(const Command& command, App& app, json args,
                 const std::function<void(BridgeReply)>& reply) {
  // Until set-up has stored the state, every command gets kNotReady, even one with a bad argument.
  auto state = app.app_state();
  if (!state) {
    return reply(std::unexpected(kNotReady));
  }
  if (auto problem = argument_problem(command, args)) {
    return reply(std::unexpected(std::move(*problem)));
  }
  const Call call{app, std::move(state), std::move(args), reply};
  guarded(call, command.name, [&] { command.body(call); });
}

}  // namespace

companion::Snapshot current_snapshot(App& app, companion::Companion& engine) {
  auto snapshot = engine.snapshot();
  snapshot.platform = kPagePlatform;
  // When the login item can't report its setting, the engine's stored value stays.
  if (auto enabled = app.login_item().is_enabled()) {
    snapshot.open_at_login = *enabled;
  }
  return snapshot;
}

bool invoke_handler(App& app, platform::BridgeCall call) {
  for (const auto& command : kCommands) {
    if (command.name == call.command) {
      // command refers into kCommands, which lives for the whole program, so the task can keep
      // that reference; app must outlive every spawned task. The call's args and reply move into
      // the task.
      app.spawn([&command, &app, args = std::move(call.args), reply = std::move(call.reply)] {
        run_command(command, app, args, reply);
      });
      // true means the command was found and queued, not that it has answered.
      return true;
    }
  }
  // An unknown name gives false and leaves the call to the caller.
  return false;
}

}  // namespace ruskel::desktop
