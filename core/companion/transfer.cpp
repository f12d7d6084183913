// Transfers: the start, the chunks, the status replies and the completion, which places the
// received document in the destination folder through core/companion/placement. The chunk files
// themselves are read and written through core/companion/chunks.

#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "core/companion/chunks.h"
#include "core/companion/companion.h"
#include "core/companion/placement.h"
#include "core/filename.h"
#include "core/log.h"
#include "core/store/store.h"
#include "core/util.h"

namespace ruskel::companion {
namespace fs = std::filesystem;

namespace {

using protocol::ApiResponse;
using protocol::ErrorKind;
using protocol::VerifiedRequest;

constexpr std::size_t kMaxFilenameChars = 1024;
constexpr std::size_t kMaxCreatedAtChars = 64;
// Transfers one phone may hold open at once. Each costs memory for as long as it is open (days,
// until the stale sweep) and its chunks on disk; a phone sends one document at a time, so this
// bounds what a phone that abandons its transfers, or a stolen key, can hold.
constexpr std::size_t kMaxOpenTransfersPerPhone = 64;

auto logger() {
  return log::get("ruskel_core::companion");
}

std::uint64_t chunks_for(std::uint64_t size, std::uint64_t chunk_size) {
  return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

// A lowercase SHA-256, a size and a chunk size within its cap, and the chunk count they make; the
// caps on the whole document are checked apart, as a phone is told of them in replies of their own.
bool is_consistent(const store::TransferRequest& request) {
  return request.sha256.size() == 64 && util::is_lower_hex(request.sha256) && request.size != 0 &&
         request.chunk_size != 0 && request.chunk_size <= kMaxChunkSize &&
         request.total_chunks == chunks_for(request.size, request.chunk_size);
}

// Whether two announcements, or a completed transfer's record and an announcement, are of the
// same document.
template <typename A, typename B>
bool same_document(const A& a, const B& b) {
  return a.sha256 == b.sha256 && a.size == b.size && a.chunk_size == b.chunk_size;
}

// The phone's announcement, checked; a failure is the reply.
std::expected<store::TransferRequest, ApiResponse> read_start(const VerifiedRequest& verified,
                                                              ByteView body) {
  const auto bad = [&] {
    return std::unexpected(ApiResponse::signed_error(verified, ErrorKind::bad_request));
  };
  const auto parsed = parse_body_json(body);
  if (!parsed || !parsed->is_object()) {
    return bad();
  }
  const json::Value& start = *parsed;
  const auto field = [&](const char* key) -> const json::Value* {
    const auto it = start.find(key);
    return it == start.end() ? nullptr : &*it;
  };
  const auto text = [&](const char* key) -> const std::string* {
    const auto* value = field(key);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
  };
  const auto integer = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto* value = field(key);
    return value ? json::as_u64(*value) : std::nullopt;
  };

  const std::string* transfer_id = text("transferId");
  if (!transfer_id || !is_valid_id(*transfer_id)) {
    return bad();
  }
  const std::string* name = text("filename");
  if (!name) {
    return bad();
  }
  const auto size = integer("size");
  if (!size) {
    return bad();
  }
  const std::string* sha256 = text("sha256");
  if (!sha256) {
    return bad();
  }
  const auto chunk_size = integer("chunkSize");
  const auto total_chunks = chunk_size ? integer("totalChunks") : std::nullopt;
  if (!chunk_size || !total_chunks) {
    return bad();
  }
  store::TransferRequest request;
  request.transfer_id = *transfer_id;
  request.filename = filename::truncate_chars(*name, kMaxFilenameChars);
  request.size = *size;
  request.sha256 = *sha256;
  request.chunk_size = *chunk_size;
  request.total_chunks = *total_chunks;
  request.page_count = integer("pageCount");
  if (const std::string* created_at = text("createdAt")) {
    request.created_at = filename::truncate_chars(*created_at, kMaxCreatedAtChars);
  }
  if (!is_consistent(request)) {
    return bad();
  }
  if (request.total_chunks > kMaxChunks) {
    return std::unexpected(ApiResponse::make_signed(
        verified, 400, protocol::error_body(ErrorKind::bad_request, "Chunks are too small.")));
  }
  if (request.size > kMaxDocumentSize) {
    return std::unexpected(ApiResponse::signed_error(verified, ErrorKind::too_large));
  }
  return request;
}

TransferProgress progress_of(const VerifiedRequest& verified, const PartialTransfer& transfer) {
  const auto& request = transfer.request;
  return TransferProgress{verified.phone_id,
                          verified.phone_name,
                          request.transfer_id,
                          filename::sanitize(request.filename),
                          transfer.received.size(),
                          request.total_chunks,
                          bytes_of(request, transfer.received),
                          request.size};
}

// Hashes chunk `index`, the digest's next one, and copies it to the assembly; the caller then
// records `stamp`, under the transfer's lock.
void take_chunk(ChunkDigest& digest, const fs::path& area, const store::TransferRequest& request,
                std::uint64_t index, ByteView plain, const ChunkStamp& stamp,
                std::span<std::uint8_t> room) {
  digest.sha->update(plain);
  assemble(digest.assembly, area, request, index, stamp, room);
}

// After chunk `index` was stored and answered: when it continues the hashed prefix, hash it from
// memory, then the stored chunks that already follow it. The work runs outside the transfer's
// lock, so that the transfer's other chunks are stored meanwhile; `extending` keeps other tasks
// and the completion off the digest until it is done, and a chunk stored meanwhile is picked up
// from its file. A completion that came first has hashed the chunk itself. `room` holds any chunk
// of the transfer.
void extend_digest_later(PartialTransfer::Shared& shared, std::uint64_t index, ChunkStamp stamp,
                         ByteView plain, std::span<std::uint8_t> room) {
  std::unique_lock lock(shared.mutex);
  ChunkDigest& digest = shared.digest;
  if (shared.transfer.closed || digest.extending || index != digest.next()) {
    return;
  }
  digest.extending = true;
  const fs::path area = shared.transfer.dir;
  const store::TransferRequest request = shared.transfer.request;
  lock.unlock();
  try {
    for (;;) {
      take_chunk(digest, area, request, index, plain, stamp, room);
      lock.lock();
      digest.stamps.push_back(stamp);
      index = digest.next();
      // Decided under the same hold as `extending` is cleared, so a chunk stored just after is
      // left to its own task.
      if (shared.transfer.closed || index >= request.total_chunks ||
          !shared.transfer.received.contains(index)) {
        break;
      }
      lock.unlock();
      const auto read = read_stored_chunk(area, request, index, room);
      if (!read) {
        lock.lock();
        break;  // the completion finds it bad
      }
      stamp = *read;
      plain = room.first(expected_chunk_length(request, index));
    }
  } catch (const std::exception&) {
    if (!lock.owns_lock()) {
      lock.lock();
    }
    digest.reset();  // the completion reads the chunks instead
  }
  digest.extending = false;
  shared.digest_idle.notify_all();
}

std::string failure_message(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::folder_unavailable:
      return "The destination folder can't be written to.";
    case ErrorKind::disk_full:
      return "This computer is out of disk space.";
    default:
      return "The file could not be saved.";
  }
}

std::vector<std::uint64_t> indices(const std::set<std::uint64_t>& set) {
  return std::vector<std::uint64_t>(set.begin(), set.end());
}

ApiResponse incomplete(const VerifiedRequest& verified, const PartialTransfer& transfer) {
  const auto received = indices(transfer.received);
  return ApiResponse::make_signed(
      verified, protocol::status(ErrorKind::incomplete),
      protocol::error_body(ErrorKind::incomplete, protocol::message(ErrorKind::incomplete),
                           &received));
}

std::string display_string(const fs::path& path) {
  return util::to_valid_utf8(path.native());
}

// Completes the digest of every chunk: the prefix hashed as the chunks arrived, as long as its
// files are still those it hashed, extended by reading the rest (all of them after a restart).
// The indices of the chunk files missing, of the wrong length or changed meanwhile; none when the
// digest covers the whole document.
std::vector<std::uint64_t> finish_digest(ChunkDigest& digest, const PartialTransfer& locked) {
  const store::TransferRequest& request = locked.request;
  std::vector<std::uint64_t> bad;
  bool prefix_changed = false;
  for (std::uint64_t index = 0; index < request.total_chunks; ++index) {
    const auto stamp = stamp_of(chunk_path(locked.dir, index));
    if (!stamp || stamp->size != expected_chunk_length(request, index)) {
      bad.push_back(index);
    } else if (index < digest.next() && digest.stamps[index] != *stamp) {
      prefix_changed = true;
    }
  }
  if (prefix_changed || (!bad.empty() && bad.front() < digest.next())) {
    digest.reset();
  }
  if (!bad.empty() || digest.next() == request.total_chunks) {
    return bad;
  }
  ChunkBuffer buffer(request.chunk_size);
  const auto room = buffer.first(request.chunk_size);
  while (digest.next() < request.total_chunks) {
    const std::uint64_t index = digest.next();
    const auto stamp = read_stored_chunk(locked.dir, request, index, room);
    if (!stamp) {
      return {index};  // changed since it was looked at
    }
    take_chunk(digest, locked.dir, request, index,
               room.first(expected_chunk_length(request, index)), *stamp, room);
    digest.stamps.push_back(*stamp);
  }
  return {};
}

// The phone's open transfers when it holds kMaxOpenTransfersPerPhone of them, else none.
std::vector<std::pair<std::string, TransferHandle>> transfers_over_cap(
    const std::map<std::string, PartialEntry>& partials, const std::string& phone_id) {
  const std::string prefix = transfer_key(phone_id, "");
  std::vector<std::pair<std::string, TransferHandle>> held;
  for (auto it = partials.lower_bound(prefix);
       it != partials.end() && it->first.starts_with(prefix); ++it) {
    held.emplace_back(it->first, it->second.transfer);
  }
  if (held.size() < kMaxOpenTransfersPerPhone) {
    held.clear();
  }
  return held;
}

}  // namespace

bool request_is_sound(const store::TransferRequest& request) {
  return is_consistent(request) && request.size <= kMaxDocumentSize &&
         request.total_chunks <= kMaxChunks;
}

std::optional<store::CompletedTransfer> find_saved_file(const fs::path& area,
                                                        const std::string& phone_id,
                                                        const store::TransferRequest& request) {
  auto saving = store::load_completed_record(saving_record_path(area));
  if (!saving || !saving->has_value()) {
    return std::nullopt;
  }
  store::CompletedTransfer& record = **saving;
  if (record.phone_id != phone_id || record.transfer_id != request.transfer_id ||
      !same_document(record, request) || record.total_chunks != request.total_chunks ||
      record.saved_as.empty() || record.saved_as.find('/') != std::string::npos ||
      !holds_document(record.folder / record.saved_as, record.size, record.sha256)) {
    return std::nullopt;
  }
  return std::move(record);
}

TransferStatus TransferStatus::receiving(const PartialTransfer& locked) {
  return TransferStatus{locked.request.transfer_id,
                        "receiving",
                        indices(locked.received),
                        std::nullopt,
                        std::nullopt,
                        std::nullopt};
}

TransferStatus TransferStatus::completed(const store::CompletedTransfer& record) {
  std::vector<std::uint64_t> all(record.total_chunks);
  for (std::uint64_t i = 0; i < record.total_chunks; ++i) {
    all[i] = i;
  }
  return TransferStatus{record.transfer_id,
                        "complete",
                        std::move(all),
                        record.saved_as,
                        util::folder_label(record.folder),
                        record.saved_at};
}

std::string TransferStatus::serialize() const {
  json::Ordered out;
  out["transferId"] = transfer_id;
  out["state"] = state;
  if (received) {
    out["received"] = *received;
  }
  if (saved_as) {
    out["savedAs"] = *saved_as;
  }
  if (folder_label) {
    out["folderLabel"] = *folder_label;
  }
  if (saved_at) {
    out["savedAt"] = *saved_at;
  }
  return json::compact(out);
}

ApiResponse transfer_status(const VerifiedRequest& verified, const TransferStatus& status) {
  const std::string text = status.serialize();
  return ApiResponse::make_signed(verified, 200, to_bytes(text));
}

ApiResponse Companion::start_transfer(const VerifiedRequest& verified, ByteView body,
                                      EventList& events) {
  auto checked = read_start(verified, body);
  if (!checked) {
    return std::move(checked).error();
  }
  const auto& request = *checked;
  const std::string key = transfer_key(verified.phone_id, request.transfer_id);
  const bool accepting_now = accepting();

  // A pass decides again only after a transfer left the map: the one under this key, closed
  // meanwhile, or one of the phone's, closed to make room (by this start or another). Each pass
  // thus follows another request's progress or makes its own, and every start ends in a start or
  // a truthful answer, however the requests interleave.
  for (;;) {
    std::unique_lock lock(state_mutex_);
    if (const auto done = state_.completed.find(key); done != state_.completed.end()) {
      if (same_document(done->second, request)) {
        return transfer_status(verified, TransferStatus::completed(done->second));
      }
      return ApiResponse::signed_error(verified, ErrorKind::transfer_conflict);
    }
    if (!accepting_now) {
      return ApiResponse::signed_error(verified, ErrorKind::folder_unavailable);
    }
    if (const auto found = state_.partials.find(key); found != state_.partials.end()) {
      if (!same_document(found->second.request, request)) {
        return ApiResponse::signed_error(verified, ErrorKind::transfer_conflict);
      }
      const TransferHandle handle = found->second.transfer;
      lock.unlock();
      std::lock_guard transfer_lock(handle->mutex);
      if (!handle->transfer.closed) {
        return transfer_status(verified, TransferStatus::receiving(handle->transfer));
      }
      continue;  // closed meanwhile: decide again
    }

    if (auto held = transfers_over_cap(state_.partials, verified.phone_id); !held.empty()) {
      lock.unlock();
      close_least_recent(held);
      continue;  // decide again with room for this one
    }

    const fs::path area = data_dir_ / "partials" / verified.phone_id / request.transfer_id;
    const store::PartialMeta meta{verified.phone_id, request, clock_()};
    auto created = store::ensure_private_dir(area);
    if (created) {
      created = store::write_atomic(area / "meta.json", as_bytes(store::partial_meta_json(meta)));
    }
    if (!created) {
      logger()->error("could not create transfer area: {}", created.error().text());
      return ApiResponse::signed_error(verified, protocol::kind_for_fs_error(created.error().code));
    }
    PartialTransfer transfer{request, verified.phone_id, area, {}, clock_(), false};
    const TransferStatus status = TransferStatus::receiving(transfer);
    push_event(events, progress_of(verified, transfer));
    state_.partials.insert_or_assign(key,
                                     PartialEntry{request, PartialTransfer::new_shared(transfer)});
    lock.unlock();
    return transfer_status(verified, status);
  }
}

void Companion::close_least_recent(
    const std::vector<std::pair<std::string, TransferHandle>>& held) {
  const std::pair<std::string, TransferHandle>* oldest = nullptr;
  std::int64_t oldest_ms = 0;
  for (const auto& candidate : held) {
    std::lock_guard lock(candidate.second->mutex);
    const PartialTransfer& transfer = candidate.second->transfer;
    if (!transfer.closed && (oldest == nullptr || transfer.updated_at_ms < oldest_ms)) {
      oldest = &candidate;
      oldest_ms = transfer.updated_at_ms;
    }
  }
  if (oldest != nullptr) {
    std::lock_guard lock(oldest->second->mutex);
    if (!oldest->second->transfer.closed) {
      close_partial(oldest->first, oldest->second->transfer);
    }
  }
}

ApiResponse Companion::receive_chunk(const VerifiedRequest& verified, const std::string& key,
                                     const PartialEntry& entry, const std::string& index_text,
                                     ByteView body, EventList& events) {
  const auto bad_chunk = [&] { return ApiResponse::signed_error(verified, ErrorKind::bad_chunk); };
  const store::TransferRequest& request = entry.request;
  const auto index = util::parse_unsigned(index_text);
  if (!index || *index >= request.total_chunks || body.size() < crypto::kChunkOverhead) {
    return bad_chunk();
  }
  // The plaintext is as long as the ciphertext, so a body of another length is refused as its
  // opening would be, without the work.
  const std::uint64_t length = expected_chunk_length(request, *index);
  if (body.size() - crypto::kChunkOverhead != length) {
    return bad_chunk();
  }
  ChunkBuffer buffer(request.chunk_size);
  const auto plain = buffer.first(length);
  if (!crypto::open_chunk(
          verified.chunk_key, body,
          crypto::chunk_associated_data(request.transfer_id, *index, request.total_chunks),
          plain)) {
    return bad_chunk();
  }

  PartialTransfer::Shared& shared = *entry.transfer;
  PartialTransfer& transfer = shared.transfer;
  std::function<void()> after_reply;
  std::unique_lock lock(shared.mutex);
  if (transfer.closed) {
    lock.unlock();
    return reply_closed_transfer(verified, key);
  }
  if (!transfer.received.contains(*index)) {
    // Written and flushed outside the lock; placed, or dropped as a repeat, under it.
    const fs::path area = transfer.dir;
    lock.unlock();
    std::optional<StagedChunk> staged(std::in_place, area, plain);
    lock.lock();
    if (transfer.closed) {
      lock.unlock();
      return reply_closed_transfer(verified, key);
    }
    if (!transfer.received.contains(*index)) {
      auto stored = store_chunk(chunk_path(transfer.dir, *index), plain, staged);
      if (!stored) {
        logger()->error("could not store a chunk: {}", stored.error().text());
        return ApiResponse::signed_error(verified,
                                         protocol::kind_for_fs_error(stored.error().code));
      }
      transfer.received.insert(*index);
      if (*index == shared.digest.next() && *stored) {
        // The plaintext goes with the work; its buffer returns to the pool afterwards.
        after_reply = [handle = entry.transfer, index = *index, stamp = **stored,
                       kept = std::make_shared<ChunkBuffer>(std::move(buffer)), length,
                       chunk_size = request.chunk_size] {
          extend_digest_later(*handle, index, stamp, kept->first(length), kept->first(chunk_size));
        };
      }
    }
  }
  transfer.updated_at_ms = clock_();
  push_event(events, progress_of(verified, transfer));
  auto reply = transfer_status(verified, TransferStatus::receiving(transfer));
  reply.after_reply = std::move(after_reply);
  return reply;
}

ApiResponse Companion::reply_closed_transfer(const VerifiedRequest& verified,
                                             const std::string& key) {
  auto done = with_state([&](CompanionState& state) -> std::optional<store::CompletedTransfer> {
    const auto it = state.completed.find(key);
    if (it == state.completed.end()) {
      return std::nullopt;
    }
    return it->second;
  });
  if (done) {
    return transfer_status(verified, TransferStatus::completed(*done));
  }
  return ApiResponse::signed_error(verified, ErrorKind::unknown_transfer);
}

ApiResponse Companion::complete_transfer(const VerifiedRequest& verified, const std::string& key,
                                         const PartialEntry& entry, EventList& events) {
  std::unique_lock lock(entry.transfer->mutex);
  // A chunk's hashing in progress finishes first: the digest is its until then.
  entry.transfer->digest_idle.wait(lock, [&] { return !entry.transfer->digest.extending; });
  PartialTransfer& transfer = entry.transfer->transfer;
  if (transfer.closed) {
    lock.unlock();
    return reply_closed_transfer(verified, key);
  }
  if (transfer.received.size() != transfer.request.total_chunks) {
    return incomplete(verified, transfer);
  }
  if (!accepting()) {
    return ApiResponse::signed_error(verified, ErrorKind::folder_unavailable);
  }
  // Saved before a crash or a failed record: recorded now, not saved a second time.
  auto record = find_saved_file(transfer.dir, transfer.phone_id, transfer.request);
  if (!record) {
    auto saved = save_document(verified, key, *entry.transfer, events);
    if (!saved) {
      return std::move(saved).error();
    }
    record = std::move(*saved);
  }
  return record_completion(verified, key, entry, std::move(*record), events);
}

std::expected<store::CompletedTransfer, ApiResponse> Companion::save_document(
    const VerifiedRequest& verified, const std::string& key, PartialTransfer::Shared& locked,
    EventList& events) {
  PartialTransfer& transfer = locked.transfer;
  ChunkDigest& digest = locked.digest;
  if (const auto bad = finish_digest(digest, transfer); !bad.empty()) {
    for (const auto index : bad) {
      transfer.received.erase(index);
    }
    return std::unexpected(incomplete(verified, transfer));
  }
  const store::TransferRequest& request = transfer.request;
  const std::string clean_name = filename::sanitize(request.filename);
  if (crypto::hex(digest.sha->digest_so_far()) != request.sha256) {
    close_partial(key, transfer);
    push_event(events, TransferFailed{verified.phone_name, clean_name, "hash_mismatch",
                                      "The file did not match its checksum. The phone will send "
                                      "it again."});
    return std::unexpected(ApiResponse::signed_error(verified, ErrorKind::hash_mismatch));
  }
  const bool whole = digest.assembly.active() && digest.assembly.chunks == request.total_chunks;
  auto written = write_received_file(transfer, folder(), clean_name, digest.stamps,
                                     whole ? &digest.assembly : nullptr);
  digest.assembly.drop();  // a file linked once cannot be linked again
  if (!written) {
    logger()->error("could not save a received file: {}", written.error().text());
    const ErrorKind kind = protocol::kind_for_fs_error(written.error().code);
    push_event(events, TransferFailed{verified.phone_name, clean_name,
                                      std::string(protocol::code(kind)), failure_message(kind)});
    return std::unexpected(ApiResponse::signed_error(verified, kind));
  }
  return std::move(*written);
}

ApiResponse Companion::record_completion(const VerifiedRequest& verified, const std::string& key,
                                         const PartialEntry& entry, store::CompletedTransfer record,
                                         EventList& events) {
  PartialTransfer& transfer = entry.transfer->transfer;
  const store::TransferRequest& request = transfer.request;
  const std::int64_t saved_at_ms = clock_();
  record.saved_at = util::iso_time(saved_at_ms);
  const auto appended = store::append_completed(data_dir_, record);
  if (!appended) {
    logger()->error("could not record a completed transfer: {}", appended.error().text());
  }
  const fs::path saved_path = record.folder / record.saved_as;
  with_state([&](CompanionState& state) {
    state.completed.insert_or_assign(key, record);
    const auto it = state.partials.find(key);
    if (it != state.partials.end() && it->second.transfer == entry.transfer) {
      state.partials.erase(it);
    }
    state.recent.insert(state.recent.begin(),
                        store::RecentFile{record.saved_as, saved_path, request.size, saved_at_ms,
                                          verified.phone_name, request.transfer_id});
    if (state.recent.size() > kMaxRecent) {
      state.recent.resize(kMaxRecent);
    }
    if (auto saved = store::save_recent(data_dir_, state.recent); !saved) {
      logger()->warn("could not save recent files: {}", saved.error().text());
    }
  });
  transfer.closed = true;
  if (appended) {
    (void)remove_tree(transfer.dir);
  } else {
    // The saving record stays, so the next opening records the saved file.
    remove_chunks(transfer);
  }
  push_event(events, FileSaved{verified.phone_id, verified.phone_name, request.transfer_id,
                               record.saved_as, display_string(saved_path),
                               util::folder_label(record.folder), request.size, saved_at_ms});
  return transfer_status(verified, TransferStatus::completed(record));
}

Result<store::CompletedTransfer> Companion::write_received_file(
    const PartialTransfer& locked, const fs::path& destination, const std::string& clean_name,
    const std::vector<ChunkStamp>& verified, const ChunkAssembly* assembly) {
  const store::TransferRequest& request = locked.request;
  PartFile part(locked);
  if (auto written = part.write(destination, assembly,
                                [&](int fd) { return copy_chunks(fd, locked, verified); });
      !written) {
    return fail(std::move(written).error());
  }
  store::CompletedTransfer record{
      locked.phone_id,    request.transfer_id,  {},
      destination,        request.sha256,       request.size,
      request.chunk_size, request.total_chunks, util::iso_time(clock_())};
  std::lock_guard name_lock(name_mutex_);
  if (auto placed = part.place(record, clean_name); !placed) {
    return fail(std::move(placed).error());
  }
  return record;
}

}  // namespace ruskel::companion
