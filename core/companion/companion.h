#pragma once

// The companion engine: one object per process that owns the data directory, the secret store,
// the identity key and, behind one mutex (the engine lock), all mutable state of the core.
//
// Lock order, everywhere: a transfer's lock may be held while the engine lock is taken, never the
// reverse. While the engine lock is held no other lock of the core is taken, the secret store is
// not called, no received document is written and no event is delivered. Events are collected in
// an EventList and handed to emit() once every lock is released.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/companion/events.h"
#include "core/companion/partial.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/protocol.h"
#include "core/result.h"
#include "core/secrets.h"
#include "core/store/records.h"

namespace ruskel::store {
class Fd;
}

namespace ruskel::companion {

// Milliseconds since the Unix epoch; shared and callable from any thread.
using Clock = std::function<std::int64_t()>;
std::int64_t default_clock();

struct CompanionOptions {
  std::filesystem::path data_dir;
  std::string identifier;  // also the credential store's service name
  std::string version;
  std::optional<std::filesystem::path> folder;  // replaces the configured folder
  std::optional<std::string> display_name;      // replaces the configured name
  Clock clock;                                  // empty: the wall clock
  bool file_secrets = false;                    // every secret in the owner-only file
  std::shared_ptr<secrets::Keychain> keychain;  // null: the credential store is unavailable
  std::string keychain_error;                   // why it is unavailable, for the log
  // Facts of the machine for a first configuration's defaults, looked up by the shell's platform
  // layer: the computer's name and the user's documents folder.
  std::optional<std::string> computer_name;
  std::optional<std::filesystem::path> documents_dir;
};

// A phone's accepted nonces with their acceptance time, and the same in the order accepted, so
// that forgetting the old ones looks only at those that are due.
struct NonceMemory {
  std::unordered_map<std::string, std::int64_t> accepted_at;
  std::deque<std::pair<std::int64_t, std::string>> by_age;
};

struct PairedPhone {
  store::PairingMeta meta;
  crypto::Key32 mac_key{};
  crypto::Key32 chunk_key{};
  NonceMemory nonces;  // memory only
  std::int64_t last_persisted_at_ms = 0;
};

struct RetiredSecret {
  crypto::OfferSecret secret{};
  std::int64_t retired_at_ms = 0;
};

struct OfferState {
  crypto::OfferSecret secret{};
  std::int64_t expires_at_ms = 0;
  std::uint32_t failures = 0;
  std::vector<RetiredSecret> retired;  // oldest first, at most kMaxRetired
};

// Offer and nonce limits.
inline constexpr std::int64_t kOfferLifetimeMs = 120000;
inline constexpr std::int64_t kRetiredLifetimeMs = 600000;
inline constexpr std::size_t kMaxRetired = 4;
inline constexpr std::int64_t kNonceMemoryMs = 600000;
inline constexpr std::size_t kMaxNonceBytes = 128;
inline constexpr std::int64_t kMaxClockSkewMs = 300000;
inline constexpr std::int64_t kLastSeenSaveIntervalMs = 60000;
inline constexpr std::int64_t kStalePartialMs = 604800000;
inline constexpr std::int64_t kStalePartFileMs = 86400000;
inline constexpr std::size_t kMaxRecent = 50;
// A reading of the secret store may ask the person to unlock it: at most one a minute for phones
// whose keys were unreadable.
inline constexpr std::int64_t kWaitingKeysRetryMs = 60000;

// Read and changed only while the engine lock is held.
struct CompanionState {
  store::Config config;
  std::map<std::string, PairedPhone> pairings;  // by phone id, revoked phones included
  OfferState offer;
  std::vector<store::RecentFile> recent;                      // newest first
  std::map<std::string, PartialEntry> partials;               // by "{phoneId}/{transferId}"
  std::map<std::string, store::CompletedTransfer> completed;  // by "{phoneId}/{transferId}"
  // Phones of pairings.json whose keys the secret store could not read yet (a locked keyring):
  // kept in the file, listed, and loaded once retry_waiting_phones reads their keys.
  std::map<std::string, store::PairingMeta> waiting_pairings;
  // When the waiting phones' keys were last read (engine clock), whether a request of one of them
  // that looked genuine has asked for another reading since, and whether one is under way (it may
  // wait for the person to answer an unlock prompt for as long as the prompt is open).
  std::int64_t keys_read_at_ms = 0;
  bool keys_wanted = false;
  bool keys_reading = false;
};

enum class FolderState { ok, missing, not_a_folder, read_only };
const char* folder_state_text(FolderState state);
FolderState folder_state(const std::filesystem::path& folder);

// Replaces the offer secret; keep_old retires the current one. Called under the engine lock.
void rotate_offer(CompanionState& state, std::int64_t now, bool keep_old);

std::map<std::string, store::CompletedTransfer> index_completed(
    std::vector<store::CompletedTransfer> records);

// Forgets nonces accepted more than kNonceMemoryMs before now, oldest first, stopping at the
// first that is still remembered.
void prune_nonces(NonceMemory& nonces, std::int64_t now);
// Whether the nonce was accepted within kNonceMemoryMs before now.
bool nonce_seen(const NonceMemory& nonces, const std::string& nonce, std::int64_t now);
void remember_nonce(NonceMemory& nonces, const std::string& nonce, std::int64_t now);

// The pairing record of a phone, loaded or waiting for its keys; null when there is none.
store::PairingMeta* find_pairing(CompanionState& state, const std::string& phone_id);

std::optional<PairedPhone> take_pairing(std::map<std::string, PairedPhone>& pairings,
                                        const std::string& phone_id);

// 8 to 64 ASCII letters, digits and "-": the form of phone and transfer ids.
bool is_valid_id(std::string_view id);

// The JSON bodies of the phone API (pairing, transfer start) are flat objects of short texts and
// numbers; one larger or deeper than these is refused unparsed, as malformed.
inline constexpr std::size_t kMaxJsonBodyBytes = 65536;
inline constexpr std::size_t kMaxJsonBodyDepth = 16;
// The body parsed as JSON, or a failure when it is malformed or over the limits above.
Result<json::Value> parse_body_json(ByteView body);

// Transfer limits.
inline constexpr std::uint64_t kMaxChunkSize = 8388608;
inline constexpr std::uint64_t kMaxChunks = 65536;
inline constexpr std::uint64_t kMaxDocumentSize = 536870912;

// Whether a request's digest, sizes and chunk count are those a transfer start accepts.
bool request_is_sound(const store::TransferRequest& request);

// The file that a transfer's area records as saved (folder, name, size and digest all checked),
// when its completed record was never written.
std::optional<store::CompletedTransfer> find_saved_file(const std::filesystem::path& area,
                                                        const std::string& phone_id,
                                                        const store::TransferRequest& request);

// Removes a folder with everything in it.
Result<void> remove_tree(const std::filesystem::path& folder);

// The reply of every successful transfer route.
struct TransferStatus {
  std::string transfer_id;
  std::string state;  // "receiving", "complete" or "aborted"
  std::optional<std::vector<std::uint64_t>> received;
  std::optional<std::string> saved_as;
  std::optional<std::string> folder_label;
  std::optional<std::string> saved_at;

  static TransferStatus receiving(const PartialTransfer& locked);
  static TransferStatus completed(const store::CompletedTransfer& record);
  // Compact JSON, keys in their fixed order, absent ones left out.
  std::string serialize() const;
};

// The status, signed, with HTTP status 200.
protocol::ApiResponse transfer_status(const protocol::VerifiedRequest& verified,
                                      const TransferStatus& status);

struct PhoneView {
  std::string phone_id;
  std::string phone_name;
  std::string platform;
  std::int64_t paired_at_ms = 0;
  std::optional<std::int64_t> last_seen_at_ms;
};

struct RecentView {
  store::RecentFile file;
  bool exists = false;
};

struct ReceivingView {
  std::string transfer_id;
  std::string phone_name;
  std::string filename;
  std::uint64_t received_chunks = 0;
  std::uint64_t total_chunks = 0;
  std::int64_t updated_at_ms = 0;
};

// The UI state: what the window, the tray and the set-up hook see of the engine.
struct Snapshot {
  std::string companion_id;
  std::string display_name;
  std::string folder;
  std::string folder_label;
  FolderState folder_state = FolderState::ok;
  std::string status;  // "ready", "paused" or "folder_unavailable"
  bool paused = false;
  bool onboarded = false;
  bool open_at_login = false;
  std::vector<PhoneView> phones;
  std::vector<RecentView> recent;
  std::vector<ReceivingView> receiving;
  std::string secret_store;  // "keychain" or "file"
  std::string platform = "macos";
  std::string version;

  // One JSON object with the keys in their fixed order.
  json::Ordered to_json() const;
  // to_json(), compact.
  std::string serialize() const;
};

// What remove_phone did.
enum class PhoneRemoval { removed, not_paired };

// A phone API request on its way through the route table (core/companion/api.cpp).
struct RouteCall;

// What a pairing code carries of the engine's state.
struct CurrentOffer {
  std::string display_name;
  crypto::OfferSecret secret{};
  std::int64_t expires_at_ms = 0;
};

class Companion {
 public:
  // Opens the data directory, reads back the state and the interrupted transfers. The error is
  // what stopped the opening; whatever was written before stays. The directory stays locked until
  // the engine is destroyed: a second opening of it, here or in another process, fails.
  static Result<std::shared_ptr<Companion>> open(CompanionOptions options);
  ~Companion();

  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& companion_id() const { return companion_id_; }
  const std::string& version() const { return version_; }
  const crypto::Key32& public_key() const { return public_key_; }
  // "keychain" or "file".
  const char* secret_store_kind() const;
  std::int64_t now() const { return clock_(); }

  // Events. Listeners run on the thread that emits, after every lock is released.
  void add_listener(EventListener listener);
  void emit(EventList events);

  // Settings. Each change saves config.json (a failure is only logged) before its event, if any,
  // goes out.
  void set_paused(bool paused);
  // Flips the setting itself, whatever a menu's check mark shows.
  void toggle_paused();
  // Both announce StatusChanged; the caller has checked the value.
  void set_display_name(std::string name);
  void set_folder(std::filesystem::path folder);
  void finish_onboarding();
  void set_open_at_login(bool enabled);
  // The port to try next time besides the usual one; saved only when it differs.
  void set_last_port(std::optional<std::uint16_t> port);
  std::optional<std::uint16_t> last_port();
  std::string display_name();
  std::filesystem::path folder();
  FolderState current_folder_state();
  // Creates the destination folder with its parents; StatusChanged once it exists.
  Result<void> create_folder();

  // The pairing offer, rotated first when fewer than min_remaining_ms of it are left
  // (PairingRotated "expired").
  CurrentOffer current_offer(std::int64_t min_remaining_ms);
  // A new offer secret at once, the old one retired; PairingRotated "refresh". Returns the new
  // expiry.
  std::int64_t refresh_offer();

  // Removes a phone at the user's request: revoked in pairings.json, its transfers closed,
  // PhonesChanged. Nothing is done for a phone never paired, which is no error.
  PhoneRemoval remove_phone(const std::string& phone_id);
  // Where a file of the recent list was saved; nothing when it is no longer listed.
  std::optional<std::filesystem::path> recent_file_path(const std::string& transfer_id);

  // Reads again the keys of the phones that wait for them, when one of their requests asked, the
  // last reading is a minute old and none is under way; returns how many phones were loaded. Calls
  // the secret store, which may wait for the person to unlock it: started by the maintenance task
  // on the blocking pool, never by a request.
  std::uint64_t retry_waiting_phones();

  // The phone API: one request in, its reply out; events are appended to `events`.
  protocol::ApiResponse handle(const protocol::ApiRequest& request, EventList& events);

  Snapshot snapshot();

  // Closes transfers untouched for seven days; returns how many.
  std::uint64_t sweep_stale_partials();

 private:
  Companion(CompanionOptions& options, std::unique_ptr<secrets::SecretStore> secrets_store);

  // Tests read and arrange the state under the engine lock where no operation shows or sets it.
  friend struct TestAccess;

  // Runs `f` with the engine lock held. `f` must not take a transfer's lock, call the secret
  // store, write received files or deliver events.
  template <typename F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(f)(state_);
  }
  // Saves config.json; called with the engine lock held. A failure is only logged.
  void persist_config(const store::Config& config);
  // Saves pairings.json from the state; called with the engine lock held. A failure is only logged.
  void save_pairings(const CompanionState& state);
  // The same save, its failure returned to the caller.
  Result<void> write_pairings(const CompanionState& state);
  // Changes the configuration and saves it, under the engine lock.
  void change_config(const std::function<void(store::Config&)>& change);

  void load_partials();
  void clean_stale_part_files();

  // Ends a transfer whose lock the caller holds: marks it closed, removes its area and its entry.
  void close_partial(const std::string& key, PartialTransfer& locked);
  // Closes every transfer of the phone and removes its partials folder.
  void remove_phone_partials(const std::string& phone_id);
  // Whether phones may send: receiving is not paused and the folder is usable. Takes the engine
  // lock only to read the settings; the folder is looked at after it is released.
  bool accepting();

  // Finds the request's route in the route table (core/companion/api.cpp) and runs it.
  protocol::ApiResponse dispatch(const protocol::ApiRequest& request, const std::string& method,
                                 EventList& events);
  protocol::ApiResponse hello_reply();
  protocol::ApiResponse pair(const protocol::ApiRequest& request, EventList& events);
  // Records a phone whose keys are stored and answers its pairing; takes it back when
  // pairings.json cannot be saved.
  protocol::ApiResponse record_pairing(PairedPhone phone, EventList& events);
  // Puts back the keys a pairing that could not be saved replaced: the previous pairing's, or
  // none. Calls the secret store: never with the engine lock held.
  void restore_phone_keys(const std::string& phone_id, const std::optional<PairedPhone>& previous);
  std::expected<protocol::VerifiedRequest, protocol::ApiResponse> verify(
      const protocol::ApiRequest& request, const std::string& method);
  protocol::ApiResponse status_reply(const protocol::VerifiedRequest& verified);
  protocol::ApiResponse unpair(const protocol::VerifiedRequest& verified, EventList& events);
  // The routes of one transfer, after look_up_transfer found it.
  std::optional<protocol::ApiResponse> look_up_transfer(RouteCall& call);
  protocol::ApiResponse transfer_reply(const RouteCall& call);
  protocol::ApiResponse chunk_route(RouteCall& call);
  protocol::ApiResponse complete_route(RouteCall& call);
  // `entry` is the partial transfer found, or nothing when the transfer was completed.
  protocol::ApiResponse delete_transfer(const protocol::VerifiedRequest& verified,
                                        const std::string& key, const std::string& id,
                                        const std::optional<PartialEntry>& entry);

  protocol::ApiResponse start_transfer(const protocol::VerifiedRequest& verified, ByteView body,
                                       EventList& events);
  // Closes the transfer among `held` that was touched least recently, taking each one's lock.
  void close_least_recent(const std::vector<std::pair<std::string, TransferHandle>>& held);
  protocol::ApiResponse receive_chunk(const protocol::VerifiedRequest& verified,
                                      const std::string& key, const PartialEntry& entry,
                                      const std::string& index_text, ByteView body,
                                      EventList& events);
  protocol::ApiResponse reply_closed_transfer(const protocol::VerifiedRequest& verified,
                                              const std::string& key);
  protocol::ApiResponse complete_transfer(const protocol::VerifiedRequest& verified,
                                          const std::string& key, const PartialEntry& entry,
                                          EventList& events);
  // The steps of complete_transfer, under the transfer's lock: the document checked against its
  // digest and saved into the folder, or the reply that says why not; then its record kept, the
  // transfer closed and the completed status.
  std::expected<store::CompletedTransfer, protocol::ApiResponse> save_document(
      const protocol::VerifiedRequest& verified, const std::string& key,
      PartialTransfer::Shared& locked, EventList& events);
  protocol::ApiResponse record_completion(const protocol::VerifiedRequest& verified,
                                          const std::string& key, const PartialEntry& entry,
                                          store::CompletedTransfer record, EventList& events);
  // Writes the document into the folder under a free name (a PartFile of
  // core/companion/placement.h, named under the name lock); the record of the saved file, its
  // savedAt being the moment the name was chosen.
  // Takes the `assembly` of the whole document when there is one and the folder is on its file
  // system, else copies the chunk files whose stamps are `verified` (the files the digest
  // covered).
  Result<store::CompletedTransfer> write_received_file(const PartialTransfer& locked,
                                                       const std::filesystem::path& folder,
                                                       const std::string& clean_name,
                                                       const std::vector<ChunkStamp>& verified,
                                                       const ChunkAssembly* assembly);

  std::filesystem::path data_dir_;
  std::unique_ptr<store::Fd> dir_lock_;  // the data directory's lock file, held open
  std::unique_ptr<secrets::SecretStore> secrets_;
  std::string companion_id_;
  std::string version_;
  Clock clock_;
  crypto::Key32 identity_secret_{};
  crypto::Key32 public_key_{};

  std::shared_mutex listeners_mutex_;
  std::vector<std::shared_ptr<const EventListener>> listeners_;

  std::mutex state_mutex_;  // the engine lock
  CompanionState state_;

  std::mutex name_mutex_;  // the choice and placing of received files' final names
};

}  // namespace ruskel::companion
