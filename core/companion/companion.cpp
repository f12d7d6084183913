// Opening the engine, its settings, the pairings list, partial-transfer bookkeeping and the
// delivery of events.

#include "core/companion/companion.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/log.h"
#include "core/store/store.h"
#include "core/util.h"

namespace ruskel::companion {
namespace fs = std::filesystem;

namespace {

auto logger() {
  return log::get("ruskel_core::companion");
}

// Used only when neither the computer name nor the host name leaves anything after trimming.
constexpr std::string_view kDefaultName = "This computer";

// A candidate for the default name: trimmed, without any trailing ".local".
std::string name_candidate(std::string_view raw) {
  // Every trailing ".local" goes, not only one: " mac.local.local " trims to "mac.local.local" and
  // loses six characters twice, giving "mac".
  std::string_view name = util::trim_chars(raw, util::is_white_space);
  while (name.ends_with(".local")) {
    name.remove_suffix(6);
  }
  return std::string(name);
}

std::optional<std::string> host_name() {
  // The array starts zeroed and gethostname is given one byte less than its size, so the last byte
  // stays zero and the name is terminated even when it was cut short.
  std::array<char, 256> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) {
    return std::nullopt;
  }
  std::string name(buffer.data());
  // A host name that is not valid UTF-8 is refused as a whole rather than repaired, unlike the
  // computer name below.
  if (util::to_valid_utf8(name) != name) {
    return std::nullopt;
  }
  return name;
}

std::string default_display_name(const std::optional<std::string>& computer_name) {
  // The computer name comes first, then the host name; the first that still has text after
  // name_candidate wins. For example, a computer name of "  " and a host "box.local" give "box".
  // The fallback is cleaned too.
  std::vector<std::string> candidates;
  if (computer_name && !computer_name->empty()) {
    candidates.push_back(util::to_valid_utf8(*computer_name));
  }
  if (auto host = host_name()) {
    candidates.push_back(*host);
  }
  std::string taken(kDefaultName);
  for (const auto& candidate : candidates) {
    if (auto name = name_candidate(candidate); !name.empty()) {
      taken = std::move(name);
      break;
    }
  }
  return util::clean_display_name(taken);
}

std::optional<fs::path> account_home() {
  // The home folder comes from the password database of the real user, not from the environment;
  // an empty entry counts as none.
  const passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return fs::path(entry->pw_dir);
}

fs::path default_folder(const std::optional<fs::path>& documents_dir) {
  // Tried in order: the given documents folder, then the account's Documents, then the temporary
  // folder. If the temporary folder cannot be found, the library yields an empty path and the
  // result is the relative path "Ruskel".
  if (documents_dir && !documents_dir->empty()) {
    return *documents_dir / "Ruskel";
  }
  if (auto home = account_home()) {
    return *home / "Documents" / "Ruskel";
  }
  std::error_code ignored;
  return fs::temp_directory_path(ignored) / "Ruskel";
}

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  crypto::random_fill(bytes);
  // Byte 6 gets the version nibble 4 and byte 8 the variant bits 10, as the UUID standard asks of
  // random UUIDs.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = crypto::hex(bytes);
  // The 32 hex digits are split 8-4-4-4-12 into the usual hyphenated form of 36 characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

Result<void> make_folder(const fs::path& folder) {
  std::error_code error;
  // An existing folder is no error here; missing parents are created as well.
  fs::create_directories(folder, error);
  if (error) {
    return fail(error, "could not create " + folder.string());
  }
  return {};
}

// Modification time in ms since the epoch; nothing when unreadable or before the epoch.
std::optional<std::int64_t> modified_ms(const fs::path& path) {
  struct stat info {};
  // lstat reads the entry itself, so a symbolic link reports its own time. For example, 1700000000
  // s and 250000000 ns give 1700000000250 ms.
  if (lstat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

// The latest modification time of a folder and its direct entries; 0 when none can be read.
std::int64_t newest_in(const fs::path& folder) {
  // The folder's own time counts as well; an entry whose time cannot be read counts as 0, and the
  // walk stops quietly at the first iteration error.
  std::int64_t newest = modified_ms(folder).value_or(0);
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    newest = std::max(newest, modified_ms(it->path()).value_or(0));
  }
  return newest;
}

// Takes the data folder's lock: an exclusive flock on "companion.lock", held while the engine
// lives. A flock belongs to its open file description, so a second opening conflicts even within
// this process, and the kernel drops it with the process, so a killed companion leaves no stale
// lock.
Result<std::unique_ptr<store::Fd>> lock_data_dir(const fs::path& dir) {
  const fs::path path = dir / "companion.lock";
  auto fd = std::make_unique<store::Fd>(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd->get() < 0) {
    return fail_errno(errno, "could not open " + path.string());
  }
  // LOCK_NB makes a second engine fail at once instead of waiting for the first to exit. The lock
  // lasts as long as the returned descriptor stays open.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    // Only the "already locked" case gets a message for the person; other errors name the file.
    if (err == EWOULDBLOCK) {
      return fail_errno(
          err, "The data folder " + dir.string() + " is in use by another Ruskel that is running.");
    }
    return fail_errno(err, "could not lock " + path.string());
  }
  return fd;
}

std::string name_text(const fs::path& path) {
  // The text is repaired to valid UTF-8, so it can differ from the bytes on disk.
  return util::to_valid_utf8(path.filename().native());
}

// The phone with the keys the secret store gave; nothing when they are missing (logged) or of
// the wrong length.
std::optional<PairedPhone> paired_phone(store::PairingMeta meta, const std::optional<Bytes>& keys) {
  // A failed read is handled by the caller; here "no keys" means the store answered that none
  // exist.
  if (!keys) {
    logger()->warn("keys for a paired phone are missing; it must pair again");
    return std::nullopt;
  }
  // The stored secret is 64 bytes: the first 32 are the MAC key, the last 32 the chunk key. Any
  // other length drops the phone without a log line.
  if (keys->size() != 64) {
    return std::nullopt;
  }
  PairedPhone phone;
  std::copy(keys->begin(), keys->begin() + 32, phone.mac_key.begin());
  std::copy(keys->begin() + 32, keys->end(), phone.chunk_key.begin());
  // Seeding the save time with the stored last-seen time means verification rewrites pairings.json
  // only once the save interval has passed since then.
  phone.last_persisted_at_ms = meta.last_seen_at_ms.value_or(0);
  phone.meta = std::move(meta);
  return phone;
}

std::unique_ptr<secrets::SecretStore> make_secret_store(const CompanionOptions& options) {
  // A file store is used when asked for, or when no OS credential store exists (with a warning);
  // otherwise the credential store is used, given the same file path.
  const fs::path file = options.data_dir / "secrets.json";
  if (options.file_secrets) {
    return std::make_unique<secrets::SecretStore>(file);
  }
  if (options.keychain == nullptr) {
    log::get("ruskel_core::secrets")
        ->warn("OS credential store unavailable ({}); using owner-only file",
               options.keychain_error.empty() ? "no credential store" : options.keychain_error);
    return std::make_unique<secrets::SecretStore>(file);
  }
  return std::make_unique<secrets::SecretStore>(file, options.identifier, options.keychain);
}

// The configuration read back, or a new one, with the options' replacements, saved.
Result<store::Config> settle_config(const CompanionOptions& options) {
  // A config that fails to load fails the opening; a missing one is replaced by a new id, name and
  // folder.
  auto stored = store::load_config(options.data_dir);
  if (!stored) {
    return fail(std::move(stored).error());
  }
  store::Config config;
  const bool loaded = stored->has_value();
  if (loaded) {
    config = std::move(**stored);
  } else {
    config.companion_id = random_uuid_v4();
    config.display_name = default_display_name(options.computer_name);
    config.folder = default_folder(options.documents_dir);
  }
  if (options.display_name) {
    // A replacement name that cleans down to nothing keeps the current name.
    if (auto name = util::clean_display_name(*options.display_name); !name.empty()) {
      config.display_name = std::move(name);
    }
  }
  // An explicit folder must be creatable or the opening fails. The default folder is created only
  // on the first run, and a failure there is only logged.
  if (options.folder) {
    config.folder = *options.folder;
    if (auto made = make_folder(config.folder); !made) {
      return fail(std::move(made).error());
    }
  } else if (!loaded) {
    if (auto made = make_folder(config.folder); !made) {
      logger()->warn("could not create default folder: {}", made.error().text());
    }
  }
  // The config is saved in every successful case, even when nothing changed.
  if (auto saved = store::save_config(options.data_dir, config); !saved) {
    return fail(std::move(saved).error());
  }
  return config;
}

// The identity secret; a new one when none of the right length is stored.
Result<crypto::Key32> settle_identity(secrets::SecretStore& secrets_store) {
  auto stored = secrets_store.get(secrets::kIdentityAccount);
  if (!stored) {
    return fail(std::move(stored).error());
  }
  crypto::Key32 identity{};
  // A stored identity of the wrong size is treated as absent and replaced by a new random one,
  // which is saved before use; a failed read fails the opening.
  if (stored->has_value() && (*stored)->size() == identity.size()) {
    std::copy((*stored)->begin(), (*stored)->end(), identity.begin());
    return identity;
  }
  crypto::random_fill(identity);
  if (auto saved = secrets_store.set(secrets::kIdentityAccount, identity); !saved) {
    return fail(std::move(saved).error());
  }
  return identity;
}

struct StoredPhones {
  // Phones whose keys were read, by phone id; waiting holds the metadata of those whose keys could
  // not be read yet.
  std::map<std::string, PairedPhone> pairings;
  std::map<std::string, store::PairingMeta> waiting;
};

// The phones of pairings.json with their keys; those whose keys the store could not read wait.
Result<StoredPhones> read_phones(const fs::path& dir, secrets::SecretStore& secrets_store) {
  auto metas = store::load_pairings(dir);
  if (!metas) {
    return fail(std::move(metas).error());
  }
  StoredPhones phones;
  // Each branch erases the id from the other map, so a phone listed twice ends up only where its
  // last entry put it.
  for (auto& meta : *metas) {
    auto keys = secrets_store.get(secrets::phone_account(meta.phone_id));
    // An error from the store (for example, a locked keychain) is different from a missing key:
    // only the error makes the phone wait.
    if (!keys) {
      logger()->warn("could not read keys for a paired phone: {}", keys.error().text());
      // Not knowing is not losing: the phone stays in pairings.json until the store answers.
      phones.pairings.erase(meta.phone_id);
      std::string id = meta.phone_id;
      phones.waiting.insert_or_assign(std::move(id), std::move(meta));
      continue;
    }
    phones.waiting.erase(meta.phone_id);
    // Keys that are absent or of the wrong length drop the phone from both maps.
    if (auto phone = paired_phone(std::move(meta), *keys)) {
      std::string id = phone->meta.phone_id;
      phones.pairings.insert_or_assign(std::move(id), std::move(*phone));
    }
  }
  return phones;
}

}  // namespace

std::int64_t default_clock() {
  return util::now_ms();
}

bool is_valid_id(std::string_view id) {
  // 8 to 64 ASCII letters, digits or hyphens: a 36-character UUID passes, "abc" and anything with
  // "/" or "." fail. This keeps such ids from escaping a folder when they become path segments.
  return id.size() >= 8 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-';
         });
}

Result<void> remove_tree(const fs::path& folder) {
  std::error_code error;
  // Removing a path that does not exist is no error here.
  fs::remove_all(folder, error);
  if (error) {
    return fail(error, "could not remove " + folder.string());
  }
  return {};
}

const char* folder_state_text(FolderState state) {
  switch (state) {
    case FolderState::ok:
      return "ok";
    case FolderState::missing:
      return "missing";
    case FolderState::not_a_folder:
      return "not_a_folder";
    case FolderState::read_only:
      return "read_only";
  }
  // Reached only for a value outside the enumerators.
  return "missing";
}

FolderState folder_state(const fs::path& folder) {
  struct stat info {};
  // stat follows symbolic links, so a link to a folder counts as a folder.
  if (stat(folder.c_str(), &info) != 0) {
    return FolderState::missing;
  }
  if (!S_ISDIR(info.st_mode)) {
    return FolderState::not_a_folder;
  }
  // Only the mode bits are looked at: 0555 is read_only, while 0700 owned by another user counts
  // as ok.
  if ((info.st_mode & 0222) == 0) {
    return FolderState::read_only;
  }
  return FolderState::ok;
}

void rotate_offer(CompanionState& state, std::int64_t now, bool keep_old) {
  auto& offer = state.offer;
  if (keep_old) {
    // The current secret stays usable for a while as a retired one.
    offer.retired.push_back({offer.secret, now});
  }
  // Retired secrets older than their lifetime go first; then, since they were appended in order,
  // the oldest beyond kMaxRetired are cut from the front.
  std::erase_if(offer.retired, [now](const RetiredSecret& retired) {
    return now - retired.retired_at_ms > kRetiredLifetimeMs;
  });
  if (offer.retired.size() > kMaxRetired) {
    offer.retired.erase(offer.retired.begin(),
                        offer.retired.end() - static_cast<std::ptrdiff_t>(kMaxRetired));
  }
  // A new offer starts with a fresh secret, a full lifetime and no counted failures.
  offer.secret = crypto::random_16();
  offer.expires_at_ms = now + kOfferLifetimeMs;
  offer.failures = 0;
}

std::map<std::string, store::CompletedTransfer> index_completed(
    std::vector<store::CompletedTransfer> records) {
  std::map<std::string, store::CompletedTransfer> completed;
  for (auto& record : records) {
    auto key = transfer_key(record.phone_id, record.transfer_id);
    // When two records share a key, the later one in the list wins.
    completed.insert_or_assign(std::move(key), std::move(record));
  }
  return completed;
}

void prune_nonces(NonceMemory& nonces, std::int64_t now) {
  // by_age is in order of acceptance, so the walk stops at the first entry young enough. An entry
  // exactly kNonceMemoryMs old stays, as nonce_seen still counts it.
  while (!nonces.by_age.empty() && now - nonces.by_age.front().first > kNonceMemoryMs) {
    const auto& [accepted, nonce] = nonces.by_age.front();
    // A nonce accepted again after it was forgotten has a newer entry behind this one.
    const auto it = nonces.accepted_at.find(nonce);
    // The map entry goes only when its time is this queue entry's time; otherwise it belongs to a
    // later acceptance.
    if (it != nonces.accepted_at.end() && it->second == accepted) {
      nonces.accepted_at.erase(it);
    }
    nonces.by_age.pop_front();
  }
}

bool nonce_seen(const NonceMemory& nonces, const std::string& nonce, std::int64_t now) {
  // The age is checked too: after the clock went back, an old entry may wait behind newer ones.
  const auto it = nonces.accepted_at.find(nonce);
  return it != nonces.accepted_at.end() && now - it->second <= kNonceMemoryMs;
}

void remember_nonce(NonceMemory& nonces, const std::string& nonce, std::int64_t now) {
  // A repeated nonce leaves two queue entries; the map holds only the newest time, which is what
  // the check above relies on.
  nonces.accepted_at.insert_or_assign(nonce, now);
  nonces.by_age.emplace_back(now, nonce);
}

store::PairingMeta* find_pairing(CompanionState& state, const std::string& phone_id) {
  // Paired phones are searched before waiting ones. The pointer stays valid only while the maps
  // are not changed, so callers use it under the state lock.
  if (const auto it = state.pairings.find(phone_id); it != state.pairings.end()) {
    return &it->second.meta;
  }
  const auto waiting = state.waiting_pairings.find(phone_id);
  return waiting == state.waiting_pairings.end() ? nullptr : &waiting->second;
}

std::optional<PairedPhone> take_pairing(std::map<std::string, PairedPhone>& pairings,
                                        const std::string& phone_id) {
  auto node = pairings.extract(phone_id);
  if (node.empty()) {
    return std::nullopt;
  }
  return std::move(node.mapped());
}

Companion::Companion(CompanionOptions& options, std::unique_ptr<secrets::SecretStore> secrets_store)
    : data_dir_(options.data_dir),
      secrets_(std::move(secrets_store)),
      version_(options.version),
      clock_(options.clock) {}

Companion::~Companion() = default;

Result<std::shared_ptr<Companion>> Companion::open(CompanionOptions options) {
  if (!options.clock) {
    // A caller without a clock gets the wall clock in milliseconds.
    options.clock = default_clock;
  }
  const std::int64_t now = options.clock();
  const fs::path& dir = options.data_dir;
  // The folders must exist before the lock, since the lock file lives in the data folder.
  for (const auto& folder : {dir, dir / "partials"}) {
    if (auto made = store::ensure_private_dir(folder); !made) {
      return fail(std::move(made).error());
    }
  }
  auto dir_lock = lock_data_dir(dir);
  if (!dir_lock) {
    return fail(std::move(dir_lock).error());
  }
  // Nothing writes here yet (the lock keeps other engines out): what a killed write left behind
  // can go.
  store::remove_write_leftovers(dir);

  auto secrets_store = make_secret_store(options);
  // Config, identity, pairings and completed records must all load, or the opening fails; the
  // recent list alone may fail and stay empty.
  auto config = settle_config(options);
  if (!config) {
    return fail(std::move(config).error());
  }
  auto identity = settle_identity(*secrets_store);
  if (!identity) {
    return fail(std::move(identity).error());
  }
  auto phones = read_phones(dir, *secrets_store);
  if (!phones) {
    return fail(std::move(phones).error());
  }
  auto completed = store::load_completed(dir);
  if (!completed) {
    return fail(std::move(completed).error());
  }
  auto recent = store::load_recent(dir);

  std::shared_ptr<Companion> engine(new Companion(options, std::move(secrets_store)));
  engine->dir_lock_ = std::move(*dir_lock);
  engine->companion_id_ = config->companion_id;
  engine->identity_secret_ = *identity;
  engine->public_key_ = crypto::public_key(*identity);
  auto& state = engine->state_;
  state.config = std::move(*config);
  state.pairings = std::move(phones->pairings);
  state.waiting_pairings = std::move(phones->waiting);
  // Stamping the key read as now makes the first retry of waiting phones wait a full retry
  // interval.
  state.keys_read_at_ms = now;
  state.completed = index_completed(std::move(*completed));
  if (recent) {
    state.recent = std::move(*recent);
  }
  state.offer.secret = crypto::random_16();
  state.offer.expires_at_ms = now + kOfferLifetimeMs;

  // Both steps need the state filled in: partials are kept only for known phones and unfinished
  // transfers, and stale part files are looked for in the configured folder.
  engine->load_partials();
  engine->clean_stale_part_files();
  return engine;
}

void Companion::load_partials() {
  // Ages come from file times, which the wall clock wrote: they are measured against it, not
  // against the engine clock (which tests set), and turned into engine-clock stamps below.
  const std::int64_t wall = util::now_ms();
  const fs::path partials = data_dir_ / "partials";
  std::error_code error;
  fs::directory_iterator phones(partials, error);
  if (error) {
    return;
  }
  for (fs::directory_iterator end; !error && phones != end; phones.increment(error)) {
    const fs::path phone_dir = phones->path();
    const std::string phone_id = name_text(phone_dir);
    // A phone that waits for its keys is still paired: its transfers wait with it.
    const bool known = with_state([&](CompanionState& state) {
      const store::PairingMeta* meta = find_pairing(state, phone_id);
      return meta != nullptr && !meta->revoked;
    });
    // A folder of a phone that is unknown, revoked or has an invalid id is removed with all its
    // transfers.
    if (!known || !is_valid_id(phone_id)) {
      (void)remove_tree(phone_dir);
      continue;
    }
    std::error_code inner;
    for (fs::directory_iterator transfers(phone_dir, inner), stop; !inner && transfers != stop;
         transfers.increment(inner)) {
      const fs::path area = transfers->path();
      auto meta = store::load_partial_meta(area / "meta.json");
      // Taken before the area can be changed, and used for the age check below.
      const std::int64_t newest = newest_in(area);
      // A meta that fails the checks of a transfer start was not written by us; reading it back
      // could mean walking billions of chunk indices.
      if (!meta || !meta->has_value() || (*meta)->phone_id != phone_id ||
          !is_valid_id((*meta)->request.transfer_id) || !request_is_sound((*meta)->request)) {
        (void)remove_tree(area);
        continue;
      }
      store::TransferRequest& request = (*meta)->request;
      const std::string key = transfer_key(phone_id, request.transfer_id);
      // A transfer already recorded as completed needs none of its area.
      if (with_state([&](CompanionState& state) { return state.completed.contains(key); })) {
        (void)remove_tree(area);
        continue;
      }
      if (auto saved = find_saved_file(area, phone_id, request)) {
        // Saved before a crash or a failed record: recorded now rather than received again. If
        // that fails too, the area stays for the next opening.
        if (auto appended = store::append_completed(data_dir_, *saved); !appended) {
          logger()->error("could not record a completed transfer: {}", appended.error().text());
        } else {
          (void)remove_tree(area);
        }
        with_state([&](CompanionState& state) {
          // Inserted even when the record could not be appended, so this run does not take the
          // transfer again.
          state.completed.insert_or_assign(key, std::move(*saved));
        });
        continue;
      }
      const std::int64_t age = wall - newest;
      if (age > kStalePartialMs) {
        (void)remove_tree(area);
        continue;
      }
      store::remove_write_leftovers(area);
      PartialTransfer transfer;
      transfer.phone_id = phone_id;
      transfer.dir = area;
      // A chunk counts as received when its file has the expected length; its contents are not
      // checked here.
      for (std::uint64_t index = 0; index < request.total_chunks; ++index) {
        std::error_code size_error;
        const auto size = fs::file_size(chunk_path(area, index), size_error);
        if (!size_error && size == expected_chunk_length(request, index)) {
          transfer.received.insert(index);
        }
      }
      // For example, an area last touched 5000 ms ago by the wall clock, with the engine clock at
      // 1000000, gets 995000. A file time in the future gives age 0.
      transfer.updated_at_ms = now() - std::max<std::int64_t>(age, 0);
      transfer.request = request;
      with_state([&](CompanionState& state) {
        state.partials.insert_or_assign(
            key,
            PartialEntry{std::move(request), PartialTransfer::new_shared(std::move(transfer))});
      });
    }
  }
}

void Companion::clean_stale_part_files() {
  const fs::path destination = folder();
  std::error_code error;
  fs::directory_iterator entries(destination, error);
  if (error) {
    return;
  }
  const std::int64_t wall = util::now_ms();  // file times are wall-clock times, as above
  for (fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
    const std::string name = name_text(entries->path());
    if (!name.starts_with(".ruskel-") || !name.ends_with(".part")) {
      continue;
    }
    const auto modified = modified_ms(entries->path());
    // A file whose time cannot be read, or is 0, is left alone.
    if (modified && *modified > 0 && wall - *modified > kStalePartFileMs) {
      std::error_code ignored;
      fs::remove(entries->path(), ignored);
    }
  }
}

std::uint64_t Companion::retry_waiting_phones() {
  const std::int64_t now = clock_();
  std::vector<std::string> ids;
  with_state([&](CompanionState& state) {
    const std::int64_t since = now - state.keys_read_at_ms;
    // A reading runs only when a request asked for it, none is running, and the retry interval has
    // passed; a clock that went back (negative since) does not hold it up.
    if (!state.keys_wanted || state.keys_reading || (since >= 0 && since < kWaitingKeysRetryMs)) {
      return;
    }
    for (const auto& [id, meta] : state.waiting_pairings) {
      ids.push_back(id);
    }
    state.keys_wanted = false;
    // The request is used up even when no phone waits; a reading counts as running only when there
    // are ids to read.
    state.keys_reading = !ids.empty();
    state.keys_read_at_ms = now;
  });
  if (ids.empty()) {
    return 0;
  }
  // However the reading ends, the next one may start.
  struct ReadingDone {
    Companion& engine;
    // The destructor also runs when the loop throws, so a failed reading never blocks the next
    // one.
    ~ReadingDone() {
      engine.with_state([](CompanionState& state) { state.keys_reading = false; });
    }
  } done{*this};
  std::uint64_t loaded = 0;
  std::vector<std::string> gone;
  for (const auto& id : ids) {
    // Read outside the state lock, as the store may ask the person to unlock it.
    auto keys = secrets_->get(secrets::phone_account(id));
    if (!keys) {
      // Still locked: the others would only ask the person again.
      logger()->warn("could not read keys for a paired phone: {}", keys.error().text());
      break;
    }
    with_state([&](CompanionState& state) {
      // The id leaves the waiting list here in every case; when it was already paired, the paired
      // entry stays.
      auto meta = state.waiting_pairings.extract(id);
      if (meta.empty() || state.pairings.contains(id)) {
        return;
      }
      if (auto phone = paired_phone(std::move(meta.mapped()), *keys)) {
        state.pairings.insert_or_assign(id, std::move(*phone));
        ++loaded;
      } else {
        // Saved without the phone, which is now in neither map; its partial transfers are removed
        // after the lock is released.
        save_pairings(state);  // the store answered: the phone is gone for good
        gone.push_back(id);
      }
    });
  }
  for (const auto& id : gone) {
    remove_phone_partials(id);
  }
  if (!gone.empty()) {
    emit({PhonesChanged{}});
  }
  return loaded;
}

const char* Companion::secret_store_kind() const {
  return secrets_->service() ? "keychain" : "file";
}

void Companion::add_listener(EventListener listener) {
  std::unique_lock lock(listeners_mutex_);
  // Kept as shared pointers to const so that emit can copy the list and call them without holding
  // the lock.
  listeners_.push_back(std::make_shared<const EventListener>(std::move(listener)));
}

void Companion::emit(EventList events) {
  if (events.empty()) {
    return;
  }
  // Listeners run outside the lock, so a listener may add another without deadlock; one added
  // meanwhile misses these events.
  std::vector<std::shared_ptr<const EventListener>> listeners;
  {
    std::shared_lock lock(listeners_mutex_);
    listeners = listeners_;
  }
  // Each event reaches all listeners before the next event is delivered.
  for (const auto& event : events) {
    for (const auto& listener : listeners) {
      (*listener)(event);
    }
  }
}

void Companion::change_config(const std::function<void(store::Config&)>& change) {
  with_state([&](CompanionState& state) {
    // Saving under the state lock keeps the writes in the order of the changes. A failed save is
    // logged, and the change stays in memory.
    change(state.config);
    persist_config(state.config);
  });
}

void Companion::set_paused(bool paused) {
  change_config([&](store::Config& config) { config.paused = paused; });
  emit({StatusChanged{}});
}

void Companion::toggle_paused() {
  change_config([](store::Config& config) { config.paused = !config.paused; });
  emit({StatusChanged{}});
}

void Companion::set_display_name(std::string name) {
  change_config([&](store::Config& config) { config.display_name = std::move(name); });
  emit({StatusChanged{}});
}

void Companion::set_folder(fs::path folder) {
  change_config([&](store::Config& config) { config.folder = std::move(folder); });
  emit({StatusChanged{}});
}

void Companion::finish_onboarding() {
  change_config([](store::Config& config) { config.onboarded = true; });
}

void Companion::set_open_at_login(bool enabled) {
  change_config([&](store::Config& config) { config.open_at_login = enabled; });
}

void Companion::set_last_port(std::optional<std::uint16_t> port) {
  with_state([&](CompanionState& state) {
    // Written only when the port changed.
    if (port != state.config.last_port) {
      state.config.last_port = port;
      persist_config(state.config);
    }
  });
}

std::optional<std::uint16_t> Companion::last_port() {
  return with_state([](CompanionState& state) { return state.config.last_port; });
}

Result<void> Companion::create_folder() {
  // A folder that cannot be created returns its error without an event.
  if (auto made = make_folder(folder()); !made) {
    return made;
  }
  emit({StatusChanged{}});
  return {};
}

CurrentOffer Companion::current_offer(std::int64_t min_remaining_ms) {
  const std::int64_t now = clock_();
  bool rotated = false;
  CurrentOffer offer = with_state([&](CompanionState& state) {
    // For example, an offer expiring at 60000, with now 50000 and a minimum of 15000, has 10000
    // left and is rotated, its secret retired.
    if (state.offer.expires_at_ms - now < min_remaining_ms) {
      rotate_offer(state, now, true);
      rotated = true;
    }
    return CurrentOffer{state.config.display_name, state.offer.secret, state.offer.expires_at_ms};
  });
  // The event is sent after the state lock is released.
  if (rotated) {
    emit({PairingRotated{offer.expires_at_ms, "expired"}});
  }
  return offer;
}

std::int64_t Companion::refresh_offer() {
  const std::int64_t now = clock_();
  // Always rotates, whatever time is left, keeping the old secret as a retired one.
  const std::int64_t expires = with_state([now](CompanionState& state) {
    rotate_offer(state, now, true);
    return state.offer.expires_at_ms;
  });
  emit({PairingRotated{expires, "refresh"}});
  return expires;
}

PhoneRemoval Companion::remove_phone(const std::string& phone_id) {
  const bool found = with_state([&](CompanionState& state) {
    store::PairingMeta* meta = find_pairing(state, phone_id);
    if (meta == nullptr) {
      return false;
    }
    // The phone is marked revoked rather than erased, so its entry stays in pairings.json; a
    // waiting phone can be removed too.
    meta->revoked = true;
    save_pairings(state);
    return true;
  });
  if (!found) {
    return PhoneRemoval::not_paired;
  }
  remove_phone_partials(phone_id);
  emit({PhonesChanged{}});
  return PhoneRemoval::removed;
}

std::optional<fs::path> Companion::recent_file_path(const std::string& transfer_id) {
  return with_state([&](CompanionState& state) -> std::optional<fs::path> {
    // The first entry with that transfer id wins.
    for (const auto& file : state.recent) {
      if (file.transfer_id == transfer_id) {
        return fs::path(file.path);
      }
    }
    return std::nullopt;
  });
}

std::string Companion::display_name() {
  return with_state([](CompanionState& state) { return state.config.display_name; });
}

fs::path Companion::folder() {
  return with_state([](CompanionState& state) { return state.config.folder; });
}

bool Companion::accepting() {
  const auto [paused, folder] = with_state(
      [](CompanionState& state) { return std::pair(state.config.paused, state.config.folder); });
  // The folder is not looked at while paused.
  return !paused && folder_state(folder) == FolderState::ok;
}

FolderState Companion::current_folder_state() {
  return folder_state(folder());
}

void Companion::persist_config(const store::Config& config) {
  if (auto saved = store::save_config(data_dir_, config); !saved) {
    logger()->error("could not save config: {}", saved.error().text());
  }
}

Result<void> Companion::write_pairings(const CompanionState& state) {
  std::vector<store::PairingMeta> metas;
  for (const auto& [id, phone] : state.pairings) {
    metas.push_back(phone.meta);
  }
  for (const auto& [id, meta] : state.waiting_pairings) {
    // A waiting phone is written too, so a store that cannot be read does not lose the pairing;
    // when an id is in both maps, the paired entry is written.
    if (!state.pairings.contains(id)) {
      metas.push_back(meta);
    }
  }
  // The sort is stable, so pairings with the same time keep their order: paired phones first, each
  // group by id.
  std::stable_sort(metas.begin(), metas.end(),
                   [](const auto& a, const auto& b) { return a.paired_at_ms < b.paired_at_ms; });
  const std::string text = store::pairings_json(metas);
  return store::write_atomic(data_dir_ / "pairings.json", as_bytes(text));
}

void Companion::save_pairings(const CompanionState& state) {
  if (auto saved = write_pairings(state); !saved) {
    logger()->error("could not save pairings: {}", saved.error().text());
  }
}

void Companion::close_partial(const std::string& key, PartialTransfer& locked) {
  // Set first, while the caller holds the transfer's lock, so requests waiting on that lock see
  // the transfer closed when they get it.
  locked.closed = true;
  (void)remove_tree(locked.dir);
  // The state lock is taken while the transfer's lock is held; the callers here keep that order.
  with_state([&](CompanionState& state) {
    const auto it = state.partials.find(key);
    // A later transfer under the same key is not this one's to remove.
    if (it != state.partials.end() && &it->second.transfer->transfer == &locked) {
      state.partials.erase(it);
    }
  });
}

void Companion::remove_phone_partials(const std::string& phone_id) {
  // Keys of this phone's transfers are matched by the phone id followed by "/".
  const std::string prefix = phone_id + "/";
  std::vector<std::pair<std::string, TransferHandle>> found;
  // Handles are collected under the state lock and locked one by one after it, so no transfer lock
  // is waited for while the state lock is held.
  with_state([&](CompanionState& state) {
    for (const auto& [key, entry] : state.partials) {
      if (key.starts_with(prefix)) {
        found.emplace_back(key, entry.transfer);
      }
    }
  });
  for (const auto& [key, handle] : found) {
    std::lock_guard lock(handle->mutex);
    if (!handle->transfer.closed) {
      close_partial(key, handle->transfer);
    }
  }
  // The id becomes a path segment, so only a valid id removes the folder, including areas that
  // were never loaded.
  if (is_valid_id(phone_id)) {
    (void)remove_tree(data_dir_ / "partials" / phone_id);
  }
}

}  // namespace ruskel::companion
