/*
 * Converts the engine's records to and from JSON and moves them between memory and the data
 * directory's files. Writers build ordered JSON objects with to_json, which fails only when a path
 * has no UTF-8 text. They hand the text to write_atomic or, for completed.jsonl, append one
 * compact line. Readers go through read_all and then parse_record or parse_list, which parse the
 * text, walk it with a json::Reader and pass each read_* function's result to reader.finish.
 * load_completed instead streams its file through CompletedLines, so damaged lines are skipped one
 * by one rather than failing the whole load.
 */
#include "core/store/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/json.h"
#include "core/log.h"
#include "core/store/store.h"

namespace ruskel::store {
namespace fs = std::filesystem;

namespace {

// Size of each read in load_completed; a line longer than this spans several reads, and
// CompletedLines puts it back together.
constexpr std::size_t kCompletedReadBuffer = 8192;

// A path is written as the string of its text, which only valid UTF-8 has.
Result<std::string> path_text(const fs::path& path) {
  // On this POSIX build native() is the raw byte string, so the check covers the bytes the system
  // uses, and those same bytes become the JSON string.
  if (!json::is_utf8(path.native())) {
    return fail(Errc::other, "path is not valid UTF-8 and has no JSON form");
  }
  return path.native();
}

Result<json::Ordered> to_json(const Config& config) {
  auto folder = path_text(config.folder);
  if (!folder) {
    return fail(std::move(folder).error());
  }
  json::Ordered out = json::Ordered::object();
  out["companionId"] = config.companion_id;
  out["displayName"] = config.display_name;
  out["folder"] = *folder;
  out["paused"] = config.paused;
  out["openAtLogin"] = config.open_at_login;
  out["onboarded"] = config.onboarded;
  out["lastPort"] = config.last_port ? json::Ordered(*config.last_port) : json::Ordered(nullptr);
  return out;
}

json::Ordered to_json(const PairingMeta& meta) {
  json::Ordered out = json::Ordered::object();
  out["phoneId"] = meta.phone_id;
  out["phoneName"] = meta.phone_name;
  out["platform"] = meta.platform;
  out["pairedAtMs"] = meta.paired_at_ms;
  out["lastSeenAtMs"] =
      meta.last_seen_at_ms ? json::Ordered(*meta.last_seen_at_ms) : json::Ordered(nullptr);
  out["revoked"] = meta.revoked;
  return out;
}

Result<json::Ordered> to_json(const RecentFile& file) {
  auto path = path_text(file.path);
  if (!path) {
    return fail(std::move(path).error());
  }
  json::Ordered out = json::Ordered::object();
  out["name"] = file.name;
  out["path"] = *path;
  out["size"] = file.size;
  out["savedAtMs"] = file.saved_at_ms;
  out["phoneName"] = file.phone_name;
  out["transferId"] = file.transfer_id;
  return out;
}

Result<json::Ordered> to_json(const CompletedTransfer& record) {
  auto folder = path_text(record.folder);
  if (!folder) {
    return fail(std::move(folder).error());
  }
  json::Ordered out = json::Ordered::object();
  out["phoneId"] = record.phone_id;
  out["transferId"] = record.transfer_id;
  out["savedAs"] = record.saved_as;
  out["folder"] = *folder;
  out["sha256"] = record.sha256;
  out["size"] = record.size;
  out["chunkSize"] = record.chunk_size;
  out["totalChunks"] = record.total_chunks;
  out["savedAt"] = record.saved_at;
  return out;
}

json::Ordered to_json(const TransferRequest& request) {
  json::Ordered out = json::Ordered::object();
  out["transferId"] = request.transfer_id;
  out["filename"] = request.filename;
  out["size"] = request.size;
  out["sha256"] = request.sha256;
  out["chunkSize"] = request.chunk_size;
  out["totalChunks"] = request.total_chunks;
  if (request.page_count) {
    out["pageCount"] = *request.page_count;
  }
  if (request.created_at) {
    out["createdAt"] = *request.created_at;
  }
  return out;
}

// Fields are taken without checking each one: parse_record and parse_list hand the result to
// reader.finish, which decides the outcome.
Config read_config(json::Fields& in) {
  Config config;
  config.companion_id = in.text("companionId");
  config.display_name = in.text("displayName");
  config.folder = in.text("folder");
  config.paused = in.flag("paused");
  config.open_at_login = in.flag("openAtLogin");
  config.onboarded = in.flag("onboarded");
  config.last_port = in.optional_u16("lastPort");
  return config;
}

PairingMeta read_pairing(json::Fields& in) {
  PairingMeta meta;
  meta.phone_id = in.text("phoneId");
  meta.phone_name = in.text("phoneName");
  meta.platform = in.text("platform");
  meta.paired_at_ms = in.i64("pairedAtMs");
  meta.last_seen_at_ms = in.optional_i64("lastSeenAtMs");
  meta.revoked = in.flag("revoked");
  return meta;
}

RecentFile read_recent(json::Fields& in) {
  RecentFile file;
  file.name = in.text("name");
  file.path = in.text("path");
  file.size = in.u64("size");
  file.saved_at_ms = in.i64("savedAtMs");
  file.phone_name = in.text("phoneName");
  file.transfer_id = in.text("transferId");
  return file;
}

CompletedTransfer read_completed(json::Fields& in) {
  CompletedTransfer record;
  record.phone_id = in.text("phoneId");
  record.transfer_id = in.text("transferId");
  record.saved_as = in.text("savedAs");
  record.folder = in.text("folder");
  record.sha256 = in.text("sha256");
  record.size = in.u64("size");
  record.chunk_size = in.u64("chunkSize");
  record.total_chunks = in.u64("totalChunks");
  record.saved_at = in.text("savedAt");
  return record;
}

TransferRequest read_transfer_request(json::Fields& in) {
  TransferRequest request;
  request.transfer_id = in.text("transferId");
  request.filename = in.text("filename");
  request.size = in.u64("size");
  request.sha256 = in.text("sha256");
  request.chunk_size = in.u64("chunkSize");
  request.total_chunks = in.u64("totalChunks");
  request.page_count = in.optional_u64("pageCount");
  request.created_at = in.optional_text("createdAt");
  return request;
}

PartialMeta read_partial_meta(json::Fields& in) {
  PartialMeta meta;
  meta.phone_id = in.text("phoneId");
  // The nested object gets its own Fields under the key "request" and is read with
  // read_transfer_request like a top-level record.
  json::Fields request = in.record("request", "struct TransferRequest");
  meta.request = read_transfer_request(request);
  meta.created_at_ms = in.i64("createdAtMs");
  return meta;
}

// json::parse checks the syntax first; only a well-formed document reaches the Reader, which is
// given the text as well and starts at the root with an empty path.
template <typename T>
Result<T> parse_record(std::string_view text, std::string_view name, T (*read)(json::Fields&)) {
  auto root = json::parse(text);
  if (!root) {
    return fail(std::move(root).error());
  }
  json::Reader reader(text);
  json::Fields fields = reader.record(*root, {}, name);
  return reader.finish(read(fields));
}

template <typename T>
Result<std::vector<T>> parse_list(std::string_view text, std::string_view name,
                                  T (*read)(json::Fields&)) {
  auto root = json::parse(text);
  if (!root) {
    return fail(std::move(root).error());
  }
  json::Reader reader(text);
  std::vector<T> list;
  if (reader.expect_array(*root, {})) {
    list.reserve(root->size());
    // Reading stops once the reader has failed, so no later elements are read; each element's path
    // is its index as text, e.g. "2" for the third.
    for (std::size_t i = 0; i < root->size() && !reader.failed(); ++i) {
      json::Fields fields = reader.record((*root)[i], {std::to_string(i)}, name);
      list.push_back(read(fields));
    }
  }
  return reader.finish(std::move(list));
}

// A missing file loads as an empty list.
template <typename T>
Result<std::vector<T>> load_list(const fs::path& file, std::string_view name,
                                 T (*read)(json::Fields&)) {
  auto text = read_all(file);
  if (!text) {
    return fail(std::move(text).error());
  }
  // read_all gives no text for a missing file; an empty but present file still reaches the parser
  // and fails there.
  if (!*text) {
    return std::vector<T>();
  }
  return parse_list(**text, name, read);
}

template <typename T>
Result<std::optional<T>> load_record(const fs::path& file, std::string_view name,
                                     T (*read)(json::Fields&)) {
  auto text = read_all(file);
  if (!text) {
    return fail(std::move(text).error());
  }
  // A missing file yields nothing and is not an error; a parse failure is returned unchanged.
  if (!*text) {
    return std::optional<T>();
  }
  auto record = parse_record(**text, name, read);
  if (!record) {
    return fail(std::move(record).error());
  }
  return std::optional<T>(std::move(*record));
}

bool is_blank(std::string_view line) {
  // An empty line counts as blank too, since find_first_not_of then returns npos; a lone "\r" left
  // by a CRLF ending is blank as well.
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

void warn_unreadable_line() {
  log::get("ruskel_core::store")->warn("skipping unreadable line in completed.jsonl");
}

// One line of completed.jsonl: a record, or nothing (with a warning unless the line is blank).
std::optional<CompletedTransfer> read_completed_line(std::string_view line) {
  if (is_blank(line)) {
    return std::nullopt;
  }
  // A damaged line only warns and yields nothing, so one bad line never fails load_completed.
  auto record = parse_record(line, "struct CompletedTransfer", read_completed);
  if (!record) {
    warn_unreadable_line();
    return std::nullopt;
  }
  return std::move(*record);
}

// The lines of completed.jsonl as they are read, a piece at a time. A line is held only up to
// kMaxCompletedLineBytes: the rest of a longer one is passed over, so that damage costs no memory.
class CompletedLines {
 public:
  // Takes the next bytes of the file up to (not including) a line feed or the end of the file.
  void take(std::string_view part) {
    // One byte more than a record: a carriage return before the line feed.
    if (!overlong_ && part.size() > kMaxCompletedLineBytes + 1 - line_.size()) {
      // line_ never holds more than kMaxCompletedLineBytes + 1 bytes, so the subtraction above
      // cannot wrap. Example: with 65000 bytes held and a 600-byte part, the room is 65537 - 65000
      // = 537, so the part does not fit. The held text is then dropped, along with every later
      // part of this line.
      overlong_ = true;
      line_.clear();
    }
    if (!overlong_) {
      line_.append(part);
    }
  }
  // The line is complete: its record, if it holds one.
  std::optional<CompletedTransfer> end_line() {
    // A CRLF line still ends in '\r' here, since the caller cut off only the line feed.
    if (!line_.empty() && line_.back() == '\r') {
      line_.pop_back();
    }
    std::optional<CompletedTransfer> record;
    // The extra byte that take allowed is only for a carriage return: a 65537-byte line that did
    // not end in one is still too long.
    if (overlong_ || line_.size() > kMaxCompletedLineBytes) {
      warn_unreadable_line();
    } else {
      record = read_completed_line(line_);
    }
    line_.clear();
    overlong_ = false;
    return record;
  }

 private:
  std::string line_;
  bool overlong_ = false;
};

}  // namespace

// PairingMeta holds no path, so this cannot fail; the order of the pairings is kept.
std::string pairings_json(const std::vector<PairingMeta>& pairings) {
  json::Ordered list = json::Ordered::array();
  for (const auto& meta : pairings) {
    list.push_back(to_json(meta));
  }
  return json::pretty(list);
}

std::string partial_meta_json(const PartialMeta& meta) {
  json::Ordered out = json::Ordered::object();
  out["phoneId"] = meta.phone_id;
  out["request"] = to_json(meta.request);
  out["createdAtMs"] = meta.created_at_ms;
  return json::pretty(out);
}

Result<void> save_config(const fs::path& data_dir, const Config& config) {
  auto out = to_json(config);
  if (!out) {
    return fail(std::move(out).error());
  }
  return write_atomic(data_dir / "config.json", as_bytes(json::pretty(*out)));
}

Result<void> save_recent(const fs::path& data_dir, const std::vector<RecentFile>& recent) {
  json::Ordered list = json::Ordered::array();
  for (const auto& file : recent) {
    auto out = to_json(file);
    if (!out) {
      return fail(std::move(out).error());
    }
    list.push_back(std::move(*out));
  }
  return write_atomic(data_dir / "recent.json", as_bytes(json::pretty(list)));
}

Result<std::string> completed_json(const CompletedTransfer& record) {
  auto out = to_json(record);
  if (!out) {
    return fail(std::move(out).error());
  }
  // The compact form keeps the record on one line, which completed.jsonl needs: a line feed inside
  // it would split the record.
  return json::compact(*out);
}

Result<void> append_completed(const fs::path& data_dir, const CompletedTransfer& record) {
  auto text = completed_json(record);
  if (!text) {
    return fail(std::move(text).error());
  }
  const fs::path file = data_dir / "completed.jsonl";
  // O_RDWR rather than write-only because the last byte is read back with pread; O_APPEND places
  // every write at the end regardless of the offset.
  const Fd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return fail_errno(errno);
  }
  // After a torn append (a full disk) the file ends inside a line; this record must not join it.
  struct stat info {};
  // Starts as a line feed, so an empty file gets no leading separator.
  char last = '\n';
  if (::fstat(fd.get(), &info) != 0) {
    return fail_errno(errno);
  }
  if (info.st_size > 0 && ::pread(fd.get(), &last, 1, info.st_size - 1) < 0) {
    return fail_errno(errno);
  }
  // Example: a torn file ending in {"phoneId":"a gets "\n" + record + "\n". The torn fragment then
  // stands as a line of its own, which load_completed skips with a warning.
  const std::string line = (last == '\n' ? "" : "\n") + *text + "\n";
  if (auto written = write_all(fd.get(), as_bytes(line)); !written) {
    return written;
  }
  return full_flush(fd.get());
}

Result<std::optional<Config>> load_config(const fs::path& data_dir) {
  return load_record(data_dir / "config.json", "struct Config", read_config);
}

Result<std::vector<PairingMeta>> load_pairings(const fs::path& data_dir) {
  return load_list(data_dir / "pairings.json", "struct PairingMeta", read_pairing);
}

Result<std::vector<RecentFile>> load_recent(const fs::path& data_dir) {
  return load_list(data_dir / "recent.json", "struct RecentFile", read_recent);
}

Result<std::optional<PartialMeta>> load_partial_meta(const fs::path& meta_file) {
  return load_record(meta_file, "struct PartialMeta", read_partial_meta);
}

Result<std::optional<CompletedTransfer>> load_completed_record(const fs::path& file) {
  return load_record(file, "struct CompletedTransfer", read_completed);
}

Result<std::vector<CompletedTransfer>> load_completed(const fs::path& data_dir) {
  const fs::path file = data_dir / "completed.jsonl";
  // A plain descriptor here, so every return after a successful open closes it by hand.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::vector<CompletedTransfer>();
    }
    return fail_errno(errno);
  }
  std::vector<CompletedTransfer> records;
  CompletedLines lines;
  std::array<char, kCompletedReadBuffer> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A read cut short by a signal is retried, not reported.
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return fail_errno(err);
    }
    if (n == 0) {
      break;
    }
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    // Each line feed in the chunk ends a line whose earlier bytes lines may already hold. Example:
    // a 10000-byte line and its feed arrive as take of 8192 bytes from the first read, then take
    // of 1808 bytes and end_line from the second.
    for (auto feed = chunk.find('\n'); feed != std::string_view::npos; feed = chunk.find('\n')) {
      lines.take(chunk.substr(0, feed));
      if (auto record = lines.end_line()) {
        records.push_back(std::move(*record));
      }
      chunk.remove_prefix(feed + 1);
    }
    // The bytes after the last line feed belong to a line that either continues in the next read
    // or ends the file.
    lines.take(chunk);
  }
  ::close(fd);
  // After a final line feed the pending line is empty, which counts as blank and yields nothing
  // without a warning.
  if (auto record = lines.end_line()) {  // the last line may lack its line feed
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace ruskel::store
