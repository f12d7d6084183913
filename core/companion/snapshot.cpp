// The UI snapshot and the sweep of stale partial transfers.

#include <sys/stat.h>

#include <algorithm>

#include "core/companion/companion.h"
#include "core/filename.h"
#include "core/util.h"

namespace ruskel::companion {
namespace {

// A transfer counts as receiving while its last update is at most this many milliseconds old: with
// the check `now - updated_at_ms > kReceivingWindowMs`, an update 119999 ms ago still shows and
// one 120000 ms ago does not.
constexpr std::int64_t kReceivingWindowMs = 119999;

// A folder that is not ok outranks pausing, so a paused companion whose folder is gone reports
// "folder_unavailable".
const char* status_text(FolderState state, bool paused) {
  if (state != FolderState::ok) {
    return "folder_unavailable";
  }
  return paused ? "paused" : "ready";
}

// stat follows links, so a link whose target is gone counts as missing, and so does any path stat
// fails on, a refused permission included.
bool file_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The handles are copied out so the callers can release the state lock before they take each
// transfer's own mutex; the map's key order is kept.
std::vector<std::pair<std::string, TransferHandle>> copy_handles(
    const std::map<std::string, PartialEntry>& partials) {
  std::vector<std::pair<std::string, TransferHandle>> handles;
  handles.reserve(partials.size());
  for (const auto& [key, entry] : partials) {
    handles.emplace_back(key, entry.transfer);
  }
  return handles;
}

// An absent time becomes JSON null, so the key is always present.
json::Ordered optional_ms(const std::optional<std::int64_t>& ms) {
  return ms ? json::Ordered(*ms) : json::Ordered(nullptr);
}

}  // namespace

// Every key is written on every call, and the three arrays even when empty.
json::Ordered Snapshot::to_json() const {
  json::Ordered out;
  out["companionId"] = companion_id;
  out["displayName"] = display_name;
  out["folder"] = folder;
  out["folderLabel"] = folder_label;
  out["folderState"] = folder_state_text(folder_state);
  out["status"] = status;
  out["paused"] = paused;
  out["onboarded"] = onboarded;
  out["openAtLogin"] = open_at_login;
  auto& phone_list = out["phones"] = json::Ordered::array();
  for (const auto& phone : phones) {
    json::Ordered item;
    item["phoneId"] = phone.phone_id;
    item["phoneName"] = phone.phone_name;
    item["platform"] = phone.platform;
    item["pairedAtMs"] = phone.paired_at_ms;
    item["lastSeenAtMs"] = optional_ms(phone.last_seen_at_ms);
    phone_list.push_back(std::move(item));
  }
  auto& recent_list = out["recent"] = json::Ordered::array();
  for (const auto& view : recent) {
    json::Ordered item;
    item["name"] = view.file.name;
    // The native path may hold bytes that are not UTF-8, and JSON text must be.
    item["path"] = util::to_valid_utf8(view.file.path.native());
    item["size"] = view.file.size;
    item["savedAtMs"] = view.file.saved_at_ms;
    item["phoneName"] = view.file.phone_name;
    item["transferId"] = view.file.transfer_id;
    item["exists"] = view.exists;
    recent_list.push_back(std::move(item));
  }
  auto& receiving_list = out["receiving"] = json::Ordered::array();
  for (const auto& view : receiving) {
    json::Ordered item;
    item["transferId"] = view.transfer_id;
    item["phoneName"] = view.phone_name;
    item["filename"] = view.filename;
    item["receivedChunks"] = view.received_chunks;
    item["totalChunks"] = view.total_chunks;
    item["updatedAtMs"] = view.updated_at_ms;
    receiving_list.push_back(std::move(item));
  }
  out["secretStore"] = secret_store;
  out["platform"] = platform;
  out["version"] = version;
  return out;
}

std::string Snapshot::serialize() const {
  return json::compact(to_json());
}

// The state lock is held only to copy handles, to look up a phone name and for the final fill,
// never while waiting on a transfer.
Snapshot Companion::snapshot() {
  const std::int64_t now = clock_();
  const auto handles =
      with_state([](CompanionState& state) { return copy_handles(state.partials); });

  Snapshot snap;
  for (const auto& [key, handle] : handles) {
    // A transfer whose lock is held (a chunk being stored, a completion) is skipped rather than
    // waited for, so a snapshot never waits behind disk work.
    std::unique_lock lock(handle->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      continue;  // busy: the next snapshot shows it
    }
    const PartialTransfer& transfer = handle->transfer;
    if (transfer.closed || now - transfer.updated_at_ms > kReceivingWindowMs) {
      continue;
    }
    const std::string phone_name = with_state([&](CompanionState& state) {
      const store::PairingMeta* meta = find_pairing(state, transfer.phone_id);
      // A pairing no longer found gives an empty phone name rather than dropping the transfer.
      return meta == nullptr ? std::string() : meta->phone_name;
    });
    snap.receiving.push_back(ReceivingView{
        transfer.request.transfer_id, phone_name, filename::sanitize(transfer.request.filename),
        transfer.received.size(), transfer.request.total_chunks, transfer.updated_at_ms});
  }
  // Most recently updated first; the stable sort keeps map key order among equal times.
  std::stable_sort(snap.receiving.begin(), snap.receiving.end(),
                   [](const auto& a, const auto& b) { return a.updated_at_ms > b.updated_at_ms; });

  with_state([&](CompanionState& state) {
    const store::Config& config = state.config;
    snap.folder_state = folder_state(config.folder);
    snap.status = status_text(snap.folder_state, config.paused);
    const auto add_phone = [&](const store::PairingMeta& meta) {
      if (!meta.revoked) {
        snap.phones.push_back(PhoneView{meta.phone_id, meta.phone_name, meta.platform,
                                        meta.paired_at_ms, meta.last_seen_at_ms});
      }
    };
    for (const auto& [id, phone] : state.pairings) {
      add_phone(phone.meta);
    }
    // Phones waiting for their keys are paired all the same, as far as pairings.json knows them.
    for (const auto& [id, meta] : state.waiting_pairings) {
      // A phone in both maps is listed once, from the completed pairing; revoked phones are
      // skipped from either map.
      if (!state.pairings.contains(id)) {
        add_phone(meta);
      }
    }
    // A phone never seen sorts by its pairing time: one seen at 500 ranks below one paired at 700
    // and never seen.
    std::stable_sort(snap.phones.begin(), snap.phones.end(), [](const auto& a, const auto& b) {
      return a.last_seen_at_ms.value_or(a.paired_at_ms) >
             b.last_seen_at_ms.value_or(b.paired_at_ms);
    });
    snap.companion_id = config.companion_id;
    snap.display_name = config.display_name;
    snap.folder = util::to_valid_utf8(config.folder.native());
    snap.folder_label = util::folder_label(config.folder);
    snap.paused = config.paused;
    snap.onboarded = config.onboarded;
    snap.open_at_login = config.open_at_login;
    snap.version = version_;
    snap.secret_store = secret_store_kind();
    for (const auto& file : state.recent) {
      // Whether the saved file still exists is checked anew on each snapshot.
      snap.recent.push_back(RecentView{file, file_exists(file.path)});
    }
  });
  return snap;
}

// Unlike the snapshot, this waits for each transfer's lock, so a busy transfer is still judged;
// returns how many it closed.
std::uint64_t Companion::sweep_stale_partials() {
  const std::int64_t now = clock_();
  const auto handles =
      with_state([](CompanionState& state) { return copy_handles(state.partials); });
  std::uint64_t closed = 0;
  for (const auto& [key, handle] : handles) {
    std::lock_guard lock(handle->mutex);
    // Transfers already closed are passed over, so none is closed or counted twice.
    if (!handle->transfer.closed && now - handle->transfer.updated_at_ms > kStalePartialMs) {
      close_partial(key, handle->transfer);
      ++closed;
    }
  }
  return closed;
}

}  // namespace ruskel::companion
