#pragma once

// The records the engine keeps in its data directory, their JSON forms and the files that hold
// them: config.json, pairings.json, recent.json, completed.jsonl and each transfer's meta.json.
// Keys are written in the order of the fields below and read in any order; a key given twice, a
// missing required key or a value of the wrong type fails a read, an unknown key is ignored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ruskel::store {

// config.json.
struct Config {
  std::string companion_id;  // "companionId"
  std::string display_name;  // "displayName"
  std::filesystem::path folder;
  bool paused = false;         // default when missing
  bool open_at_login = false;  // "openAtLogin", default when missing
  bool onboarded = false;      // default when missing
  // "lastPort": the port last bound when it differed from the one asked for; written as null.
  std::optional<std::uint16_t> last_port;

  bool operator==(const Config&) const = default;
};

// One paired phone, an element of pairings.json.
struct PairingMeta {
  std::string phone_id;
  std::string phone_name;
  std::string platform;  // "android", "ios", "web" or "unknown"
  std::int64_t paired_at_ms = 0;
  std::optional<std::int64_t> last_seen_at_ms;  // written as null; default when missing
  bool revoked = false;                         // default when missing

  bool operator==(const PairingMeta&) const = default;
};

// One received file, an element of recent.json (newest first). Every key is required.
struct RecentFile {
  std::string name;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t saved_at_ms = 0;
  std::string phone_name;
  std::string transfer_id;

  bool operator==(const RecentFile&) const = default;
};

// One line of completed.jsonl. Every key is required.
struct CompletedTransfer {
  std::string phone_id;
  std::string transfer_id;
  std::string saved_as;
  std::filesystem::path folder;
  std::string sha256;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t total_chunks = 0;
  std::string saved_at;  // UTC, YYYY-MM-DDTHH:MM:SS.mmmZ

  bool operator==(const CompletedTransfer&) const = default;
};

// A phone's announcement of a transfer as kept in meta.json.
struct TransferRequest {
  std::string transfer_id;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t chunk_size = 0;
  std::uint64_t total_chunks = 0;
  std::optional<std::uint64_t> page_count;  // left out when absent
  std::optional<std::string> created_at;    // left out when absent

  bool operator==(const TransferRequest&) const = default;
};

// A transfer's meta.json. Every key is required.
struct PartialMeta {
  std::string phone_id;
  TransferRequest request;
  std::int64_t created_at_ms = 0;

  bool operator==(const PartialMeta&) const = default;
};

// Pretty JSON texts for the files that the engine writes itself with write_atomic.
std::string pairings_json(const std::vector<PairingMeta>& pairings);
std::string partial_meta_json(const PartialMeta& meta);

// config.json and recent.json, written whole and atomically. A path that is not valid UTF-8 has no
// JSON form: the save then fails (Errc::other) before anything is written.
Result<void> save_config(const std::filesystem::path& data_dir, const Config& config);
Result<void> save_recent(const std::filesystem::path& data_dir,
                         const std::vector<RecentFile>& recent);
// The compact JSON text of a record, without line feed.
Result<std::string> completed_json(const CompletedTransfer& record);
// Appends one compact line to completed.jsonl (created 0600) and flushes it to the device.
Result<void> append_completed(const std::filesystem::path& data_dir,
                              const CompletedTransfer& record);

// Loads. A missing file is never an error: no Config, an empty list, no PartialMeta. Any other
// read error is returned; content that is not one record of the right shape is Errc::invalid_data
// (Errc::unexpected_eof when it stops too early, an empty file included) with line and column.
Result<std::optional<Config>> load_config(const std::filesystem::path& data_dir);
Result<std::vector<PairingMeta>> load_pairings(const std::filesystem::path& data_dir);
Result<std::vector<RecentFile>> load_recent(const std::filesystem::path& data_dir);
Result<std::optional<PartialMeta>> load_partial_meta(const std::filesystem::path& meta_file);
// A file holding one CompletedTransfer; nothing when it does not exist.
Result<std::optional<CompletedTransfer>> load_completed_record(const std::filesystem::path& file);
// The longest line of completed.jsonl that can hold a record. A record's longest fields are its
// folder, a path the system can open (under PATH_MAX, 4096 bytes), and its saved name (at most
// NAME_MAX, 255 bytes), each byte escaped at worst as six ("\u001f"); with two ids of at most 64,
// a digest of 64, three numbers of at most 20 digits, a time of 24 and the keys, a record takes at
// most about 26 KiB. The limit leaves more than twice that: a longer line is damage (a torn or
// overwritten file), whatever it holds.
inline constexpr std::size_t kMaxCompletedLineBytes = 65536;
// Lines that are not one CompletedTransfer, or longer than kMaxCompletedLineBytes, are skipped
// with a warning each; a line is never held beyond that length. A read error fails.
Result<std::vector<CompletedTransfer>> load_completed(const std::filesystem::path& data_dir);

}  // namespace ruskel::store
