// Transfers: the start, the chunks, the status replies and the completion that writes the
// received document into the destination folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>

#include "core/companion.h"
#include "core/filename.h"
#include "core/log.h"
#include "core/store.h"
#include "core/util.h"

namespace ruskel::companion {
namespace fs = std::filesystem;

namespace {

using protocol::ApiResponse;
using protocol::ErrorKind;
using protocol::VerifiedRequest;

// Longer filenames and creation times are truncated rather than refused.
constexpr std::size_t kMaxFilenameChars = 1024;
constexpr std::size_t kMaxCreatedAtChars = 64;
// How many times start_transfer decides again after finding a transfer that was closed meanwhile.
// After that it gives up with an internal error.
constexpr std::uint32_t kMaxStartPasses = 3;
// Numbered names are tried up to this number. After that a random tag takes the place of the
// number.
constexpr std::uint64_t kMaxCollisionNumber = 99999;

auto logger() {
  return log::get("ruskel_core::companion");
}

// Accepts only 0-9 and a-f, with no upper case. An empty text passes, so callers also require the
// length.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Rounds the division up. For example, size 10 with chunk_size 4 gives 2 + 1 = 3 chunks, and size
// 8 gives 2.
std::uint64_t chunks_for(std::uint64_t size, std::uint64_t chunk_size) {
  return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

// Filename, id and chunk count are not compared. The count follows from size and chunk_size once a
// request has been checked.
bool same_document(const store::TransferRequest& a, const store::TransferRequest& b) {
  return a.sha256 == b.sha256 && a.size == b.size && a.chunk_size == b.chunk_size;
}

// The phone's announcement, checked; a failure is the reply.
std::variant<store::TransferRequest, ApiResponse> read_start(const VerifiedRequest& verified,
                                                             ByteView body) {
  const auto bad = [&] { return ApiResponse::signed_error(verified, ErrorKind::bad_request); };
  const auto parsed = parse_body_json(body);
  if (!parsed || !parsed->is_object()) {
    return bad();
  }
  const json::Value& start = *parsed;
  // Returns a pointer into `parsed`, which stays valid for the rest of this function.
  const auto field = [&](const char* key) -> const json::Value* {
    const auto it = start.find(key);
    return it == start.end() ? nullptr : &*it;
  };
  // A field of the wrong type reads as absent, so it fails the same check as a missing one.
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
  // totalChunks is only read when chunkSize is present. Either one missing makes the request bad.
  const auto total_chunks = chunk_size ? integer("totalChunks") : std::nullopt;
  if (!chunk_size || !total_chunks) {
    return bad();
  }
  // Every announced count must agree. For example, size 10 with chunkSize 4 must announce
  // totalChunks 3.
  if (sha256->size() != 64 || !is_lower_hex(*sha256) || *size == 0 || *chunk_size == 0 ||
      *chunk_size > kMaxChunkSize || *total_chunks != chunks_for(*size, *chunk_size)) {
    return bad();
  }
  store::TransferRequest request;
  request.transfer_id = *transfer_id;
  request.filename = filename::truncate_chars(*name, kMaxFilenameChars);
  request.size = *size;
  request.sha256 = *sha256;
  request.chunk_size = *chunk_size;
  request.total_chunks = *total_chunks;
  // Optional. A missing pageCount, or one that is not an unsigned integer, is simply left empty.
  request.page_count = integer("pageCount");
  if (const std::string* created_at = text("createdAt")) {
    request.created_at = filename::truncate_chars(*created_at, kMaxCreatedAtChars);
  }
  // Tested before the size limit, so a document that is both too large and split too finely gets
  // the "Chunks are too small." reply.
  if (request.total_chunks > kMaxChunks) {
    return ApiResponse::make_signed(
        verified, 400, protocol::error_body(ErrorKind::bad_request, "Chunks are too small."));
  }
  if (request.size > kMaxDocumentSize) {
    return ApiResponse::signed_error(verified, ErrorKind::too_large);
  }
  return request;
}

// The bytes-received count comes from bytes_of over the received indices. The filename is
// sanitized as it would be when saved.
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

// An unsigned 64-bit decimal with one optional leading "+".
std::optional<std::uint64_t> parse_index(std::string_view text) {
  // A leading '+' alone leaves an empty text, which is refused.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses the digit that would push the value past UINT64_MAX. For example,
    // 1844674407370955161 followed by 6 overflows, while followed by 5 it fits exactly.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Plaintext buffers for chunks, reused so that a chunk costs neither a fresh mapping nor the zero
// fill of memory that the decryption overwrites anyway. Only a few are kept idle, so the memory
// of a burst of uploads goes back to the system.
class ChunkBuffer {
 public:
  // Takes the first idle room that is large enough and may be larger than asked for. Only when
  // none fits is a new, uninitialised room of exactly `size` allocated.
  explicit ChunkBuffer(std::size_t size) {
    std::lock_guard lock(idle_mutex());
    auto& idle = idle_buffers();
    const auto fits = std::find_if(idle.begin(), idle.end(),
                                   [&](const Room& room) { return room.capacity >= size; });
    if (fits != idle.end()) {
      room_ = std::move(*fits);
      idle.erase(fits);
    }
    if (room_.capacity < size) {
      room_ = Room{std::make_unique_for_overwrite<std::uint8_t[]>(size), size};
    }
  }
  // The room goes back to the pool while fewer than kIdleChunkBuffers are idle. Otherwise it is
  // freed along with this object.
  ~ChunkBuffer() {
    std::lock_guard lock(idle_mutex());
    if (idle_buffers().size() < kIdleChunkBuffers) {
      idle_buffers().push_back(std::move(room_));
    }
  }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  // A view of the first `size` bytes of the room. Two calls overlap, because both start at the
  // same address.
  std::span<std::uint8_t> first(std::size_t size) {
    assert(size <= room_.capacity);
    return {room_.bytes.get(), size};
  }

 private:
  static constexpr std::size_t kIdleChunkBuffers = 4;
  struct Room {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
  };
  // The pool is shared by every thread of the process, so it is only touched under this mutex.
  static std::mutex& idle_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<Room>& idle_buffers() {
    static std::vector<Room> idle;
    return idle;
  }

  Room room_;
};

// A chunk written and flushed into a file without a name in the transfer's area, so that chunks
// of one transfer are written in parallel outside its lock. Until it is placed it is in no
// folder: a transfer closed meanwhile removes its area undisturbed, and a crash leaves nothing.
class StagedChunk {
 public:
  // An empty stage when the file system cannot do this or the write fails; the caller then
  // stores the chunk the ordinary way, which reports a real failure.
  StagedChunk(const fs::path& area, ByteView plain)
      : fd_(::open(area.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)) {
    // After a failed write or flush the descriptor is closed and marked -1, so place reports
    // nothing.
    if (fd_ >= 0 && (!store::write_all(fd_, plain) || !store::full_flush(fd_))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StagedChunk() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  StagedChunk(const StagedChunk&) = delete;
  StagedChunk& operator=(const StagedChunk&) = delete;

  // Gives the file the name `target`, replacing a file of that name; its stamp, or nothing when
  // it could not be placed.
  std::optional<ChunkStamp> place(const fs::path& target) {
    if (fd_ < 0) {
      return std::nullopt;
    }
    // The file is linked under a temporary name first and then renamed over `target`, because
    // linkat will not replace an existing file.
    fs::path temp = target;
    // The random tag keeps two requests placing the same index from colliding on the temporary
    // name.
    temp.replace_extension("tmp-" + crypto::random_tag());
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    // The /proc/self/fd path with AT_SYMLINK_FOLLOW links the open, nameless file itself into the
    // directory.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return std::nullopt;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      ::unlink(temp.c_str());
      return std::nullopt;
    }
    // Stamped from the descriptor, which now refers to the file named `target`.
    return stamp_of(fd_);
  }

 private:
  int fd_ = -1;
};

// Stores a chunk's plaintext as the area's chunk file: the staged file when it can be placed,
// else written anew. The stamp is missing only when the stored file cannot be read back.
Result<std::optional<ChunkStamp>> store_chunk(const fs::path& target, ByteView plain,
                                              std::optional<StagedChunk>& staged) {
  // An empty stage, or one that cannot be placed, falls through to an ordinary atomic write of the
  // same plaintext.
  if (staged) {
    if (auto stamp = staged->place(target)) {
      return stamp;
    }
  }
  if (auto written = store::write_atomic(target, plain); !written) {
    return fail(std::move(written).error());
  }
  return stamp_of(target);
}

// Reads a stored chunk of its expected length into `room` and adds it to the digest; false when
// it cannot be read whole or has another length.
bool hash_stored_chunk(ChunkDigest& digest, const PartialTransfer& transfer,
                       std::span<std::uint8_t> room) {
  // Always the chunk right after the hashed prefix, so it extends the prefix in order.
  const std::uint64_t index = digest.next();
  const std::uint64_t length = expected_chunk_length(transfer.request, index);
  const int fd = ::open(chunk_path(transfer.dir, index).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const auto stamp = stamp_of(fd);
  // The stamp's size must equal the expected length and fit the room before anything is read.
  bool whole = stamp && stamp->size == length && length <= room.size();
  std::size_t filled = 0;
  while (whole && filled < length) {
    const ssize_t got = ::read(fd, room.data() + filled, length - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A read error or an early end of file leaves the chunk short, and it is refused.
    whole = got > 0;
    filled += whole ? static_cast<std::size_t>(got) : 0;
  }
  ::close(fd);
  if (whole) {
    // The bytes are hashed together with the stamp taken from the same open file. The loops that
    // call this stop once `next()` reaches the chunk count.
    digest.add(room.first(length), *stamp);
  }
  return whole;
}

// After chunk `index` was stored: when it continues the hashed prefix, hash it from memory and
// then the stored chunks that already follow it. `room` holds any chunk of the transfer.
void extend_digest(ChunkDigest& digest, const PartialTransfer& transfer, std::uint64_t index,
                   ByteView plain, const std::optional<ChunkStamp>& stamp,
                   std::span<std::uint8_t> room) {
  // A chunk out of order, or one with no stamp, is not hashed now. It is read from disk later when
  // the gap is filled or at completion. For example, with chunks 0 and 2 stored, chunk 1 hashes 1
  // from memory and then reads 2.
  if (index != digest.next() || !stamp) {
    return;
  }
  digest.add(plain, *stamp);
  while (digest.next() < transfer.request.total_chunks &&
         transfer.received.contains(digest.next())) {
    // Stops at the first stored chunk that cannot be read whole, and leaves the prefix where it
    // is.
    if (!hash_stored_chunk(digest, transfer, room)) {
      return;  // the completion finds it bad
    }
  }
}

// Reads a whole file into `buffer`, reusing its room.
Result<void> read_file_into(const fs::path& path, Bytes& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail_errno(errno, "could not open " + path.filename().string());
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return fail_errno(error, "could not read " + path.filename().string());
  }
  // Sized from fstat, so a file that shrinks while being read ends as an EIO failure rather than a
  // short buffer.
  buffer.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      const int error = got < 0 ? errno : EIO;
      ::close(fd);
      return fail_errno(error, "could not read " + path.filename().string());
    }
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return {};
}

// The person-facing text for the TransferFailed event. Every other kind gets the generic message.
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

// Lists the received indices, so the phone can tell which chunks it still has to send.
ApiResponse incomplete(const VerifiedRequest& verified, const PartialTransfer& transfer) {
  const auto received = indices(transfer.received);
  return ApiResponse::make_signed(
      verified, protocol::status(ErrorKind::incomplete),
      protocol::error_body(ErrorKind::incomplete, protocol::message(ErrorKind::incomplete),
                           &received));
}

// Whether the name is taken in the folder (its metadata can be read, following links).
bool exists_in(const fs::path& folder, const std::string& name) {
  struct stat info {};
  return ::stat((folder / name).c_str(), &info) == 0;
}

// The native path is converted to valid UTF-8 for display only.
std::string display_string(const fs::path& path) {
  return util::to_valid_utf8(path.native());
}

// The same buffer is reused for every chunk of a file.
Result<void> copy_into(int fd, const fs::path& file, Bytes& buffer) {
  if (auto read = read_file_into(file, buffer); !read) {
    return read;
  }
  return store::write_all(fd, buffer);
}

}  // namespace

// The same rules read_start applies, checked on a TransferRequest that has already been built.
bool request_is_sound(const store::TransferRequest& request) {
  return request.sha256.size() == 64 && is_lower_hex(request.sha256) && request.size != 0 &&
         request.size <= kMaxDocumentSize && request.chunk_size != 0 &&
         request.chunk_size <= kMaxChunkSize && request.total_chunks <= kMaxChunks &&
         request.total_chunks == chunks_for(request.size, request.chunk_size);
}

// The indices come out in ascending order because they are taken from a std::set.
TransferStatus TransferStatus::receiving(const PartialTransfer& locked) {
  return TransferStatus{locked.request.transfer_id,
                        "receiving",
                        indices(locked.received),
                        std::nullopt,
                        std::nullopt,
                        std::nullopt};
}

TransferStatus TransferStatus::completed(const store::CompletedTransfer& record) {
  // Every index is listed. For example, total_chunks 3 gives [0, 1, 2].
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

// Absent optional fields are left out of the JSON, and json::Ordered keeps the keys in this order.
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
  return ApiResponse::make_signed(verified, 200, Bytes(text.begin(), text.end()));
}

ApiResponse Companion::start_transfer(const VerifiedRequest& verified, ByteView body,
                                      EventList& events) {
  auto checked = read_start(verified, body);
  if (auto* reply = std::get_if<ApiResponse>(&checked)) {
    return std::move(*reply);
  }
  const auto& request = std::get<store::TransferRequest>(checked);
  const std::string key = transfer_key(verified.phone_id, request.transfer_id);

  // Each pass takes the state lock afresh. Only a partial found closed after that lock was
  // released leads to another pass.
  for (std::uint32_t pass = 1; pass <= kMaxStartPasses; ++pass) {
    std::unique_lock lock(state_mutex_);
    if (const auto done = state_.completed.find(key); done != state_.completed.end()) {
      // A restart of an already saved document gets its completed status back. The same id with
      // another document is a conflict.
      if (done->second.sha256 == request.sha256 && done->second.size == request.size &&
          done->second.chunk_size == request.chunk_size) {
        return transfer_status(verified, TransferStatus::completed(done->second));
      }
      return ApiResponse::signed_error(verified, ErrorKind::transfer_conflict);
    }
    if (state_.config.paused || folder_state(state_.config.folder) != FolderState::ok) {
      return ApiResponse::signed_error(verified, ErrorKind::folder_unavailable);
    }
    // A repeated start for a transfer still receiving returns its current status and does not
    // reset it.
    if (const auto found = state_.partials.find(key); found != state_.partials.end()) {
      if (!same_document(found->second.request, request)) {
        return ApiResponse::signed_error(verified, ErrorKind::transfer_conflict);
      }
      const TransferHandle handle = found->second.transfer;
      // The state lock is released before the transfer's lock is taken.
      lock.unlock();
      std::lock_guard transfer_lock(handle->mutex);
      if (!handle->transfer.closed) {
        return transfer_status(verified, TransferStatus::receiving(handle->transfer));
      }
      continue;  // closed meanwhile: decide again
    }

    // The phone id and the transfer id, which passed is_valid_id, become path components of the
    // area.
    const fs::path area = data_dir_ / "partials" / verified.phone_id / request.transfer_id;
    const store::PartialMeta meta{verified.phone_id, request, clock_()};
    // The directory and meta.json are both written while the state lock is held.
    auto created = store::ensure_private_dir(area);
    if (created) {
      created = store::write_atomic(area / "meta.json", as_bytes(store::partial_meta_json(meta)));
    }
    if (!created) {
      logger()->error("could not create transfer area: {}", created.error().text());
      return ApiResponse::signed_error(verified, protocol::kind_for_fs_error(created.error().code));
    }
    PartialTransfer transfer{request, verified.phone_id, area, {}, clock_(), false};
    // The status is taken before the transfer is moved into its shared handle.
    const TransferStatus status = TransferStatus::receiving(transfer);
    push_event(events, progress_of(verified, transfer));
    // Replaces any entry under the key, including one that closed without being erased.
    state_.partials.insert_or_assign(key,
                                     PartialEntry{request, PartialTransfer::new_shared(transfer)});
    lock.unlock();
    return transfer_status(verified, status);
  }
  return ApiResponse::signed_error(verified, ErrorKind::internal);
}

ApiResponse Companion::receive_chunk(const VerifiedRequest& verified, const std::string& key,
                                     const PartialEntry& entry, const std::string& index_text,
                                     ByteView body, EventList& events) {
  const auto bad_chunk = [&] { return ApiResponse::signed_error(verified, ErrorKind::bad_chunk); };
  const store::TransferRequest& request = entry.request;
  const auto index = parse_index(index_text);
  // The index must lie below the chunk count, and the body must hold at least the encryption
  // overhead.
  if (!index || *index >= request.total_chunks || body.size() < crypto::kChunkOverhead) {
    return bad_chunk();
  }
  // The plaintext is as long as the ciphertext, so a body of another length is refused as its
  // opening would be, without the work.
  const std::uint64_t length = expected_chunk_length(request, *index);
  if (body.size() - crypto::kChunkOverhead != length) {
    return bad_chunk();
  }
  // Sized to a full chunk rather than to `length`, so the same room can later hold any chunk read
  // back by extend_digest.
  ChunkBuffer buffer(request.chunk_size);
  const auto plain = buffer.first(length);
  // Decrypts into `plain` and authenticates against associated data built from the transfer id,
  // the index and the chunk count. Any failure is a bad chunk.
  if (!crypto::open_chunk(
          verified.chunk_key, body,
          crypto::chunk_associated_data(request.transfer_id, *index, request.total_chunks),
          plain)) {
    return bad_chunk();
  }

  PartialTransfer::Shared& shared = *entry.transfer;
  PartialTransfer& transfer = shared.transfer;
  std::unique_lock lock(shared.mutex);
  if (transfer.closed) {
    lock.unlock();
    return reply_closed_transfer(verified, key);
  }
  // A repeated index skips storing entirely, but still updates the time, pushes progress and
  // replies with the status.
  if (!transfer.received.contains(*index)) {
    // Written and flushed outside the lock; placed, or dropped as a repeat, under it.
    const fs::path area = transfer.dir;
    // The lock is released while the chunk is written and flushed, so other chunks of this
    // transfer can be stored meanwhile.
    lock.unlock();
    std::optional<StagedChunk> staged(std::in_place, area, plain);
    lock.lock();
    // Both checks are made again, because another request may have closed the transfer or stored
    // this same index while the lock was released.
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
      // The room overlaps `plain`. This works because `plain` is hashed before any stored chunk is
      // read into the room.
      extend_digest(shared.digest, transfer, *index, plain, *stored,
                    buffer.first(request.chunk_size));
    }
  }
  transfer.updated_at_ms = clock_();
  push_event(events, progress_of(verified, transfer));
  return transfer_status(verified, TransferStatus::receiving(transfer));
}

ApiResponse Companion::reply_closed_transfer(const VerifiedRequest& verified,
                                             const std::string& key) {
  // A closed transfer with a completion record was saved. Without one it was aborted, and the
  // reply is unknown_transfer.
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
  // The transfer's lock is held to the end, through hashing, writing the file and updating the
  // state.
  std::unique_lock lock(entry.transfer->mutex);
  PartialTransfer& transfer = entry.transfer->transfer;
  if (transfer.closed) {
    lock.unlock();
    return reply_closed_transfer(verified, key);
  }
  const store::TransferRequest& request = transfer.request;
  if (transfer.received.size() != request.total_chunks) {
    return incomplete(verified, transfer);
  }
  const bool accepting = with_state([](CompanionState& state) {
    return !state.config.paused && folder_state(state.config.folder) == FolderState::ok;
  });
  if (!accepting) {
    return ApiResponse::signed_error(verified, ErrorKind::folder_unavailable);
  }

  // The digest: the prefix hashed as the chunks arrived, as long as its files are still those it
  // hashed, extended by reading the rest (all of them after a restart).
  ChunkDigest& digest = entry.transfer->digest;
  std::vector<std::uint64_t> bad;
  bool prefix_changed = false;
  // Every chunk file is stamped again. A missing or wrongly sized file is bad. A changed stamp
  // inside the hashed prefix means the prefix no longer describes the files.
  for (std::uint64_t index = 0; index < request.total_chunks; ++index) {
    const auto stamp = stamp_of(chunk_path(transfer.dir, index));
    if (!stamp || stamp->size != expected_chunk_length(request, index)) {
      bad.push_back(index);
    } else if (index < digest.next() && digest.stamps[index] != *stamp) {
      prefix_changed = true;
    }
  }
  // The whole digest restarts from chunk 0 when its prefix is no longer trustworthy.
  if (prefix_changed || (!bad.empty() && bad.front() < digest.next())) {
    digest.reset();
  }
  // Hashing the rest is only worth doing when every file looked right.
  if (bad.empty() && digest.next() < request.total_chunks) {
    ChunkBuffer buffer(request.chunk_size);
    while (digest.next() < request.total_chunks) {
      if (!hash_stored_chunk(digest, transfer, buffer.first(request.chunk_size))) {
        bad.push_back(digest.next());  // changed since it was looked at
        break;
      }
    }
  }
  // Bad chunks are dropped from the received set, so the incomplete reply asks the phone to send
  // them again.
  if (!bad.empty()) {
    for (const auto index : bad) {
      transfer.received.erase(index);
    }
    return incomplete(verified, transfer);
  }
  const std::string clean_name = filename::sanitize(request.filename);
  // On a mismatch the partial is closed and its chunks are not kept, so the phone has to send the
  // whole document again.
  if (crypto::hex(digest.sha->digest_so_far()) != request.sha256) {
    close_partial(key, transfer);
    push_event(events, TransferFailed{verified.phone_name, clean_name, "hash_mismatch",
                                      "The file did not match its checksum. The phone will send "
                                      "it again."});
    return ApiResponse::signed_error(verified, ErrorKind::hash_mismatch);
  }

  const fs::path destination = folder();
  // Writes under the sanitized name. The returned name may differ when that name is already taken.
  auto written = write_received_file(transfer, destination, clean_name);
  if (!written) {
    logger()->error("could not save a received file: {}", written.error().text());
    const ErrorKind kind = protocol::kind_for_fs_error(written.error().code);
    push_event(events, TransferFailed{verified.phone_name, clean_name,
                                      std::string(protocol::code(kind)), failure_message(kind)});
    return ApiResponse::signed_error(verified, kind);
  }
  const std::string& final_name = *written;

  const std::int64_t saved_at_ms = clock_();
  const store::CompletedTransfer record{
      verified.phone_id,  request.transfer_id,  final_name,
      destination,        request.sha256,       request.size,
      request.chunk_size, request.total_chunks, util::iso_time(saved_at_ms)};
  // A failure to record the completion is only logged. The file is already saved, and the
  // in-memory record below is still made.
  if (auto appended = store::append_completed(data_dir_, record); !appended) {
    logger()->error("could not record a completed transfer: {}", appended.error().text());
  }
  const fs::path saved_path = destination / final_name;
  with_state([&](CompanionState& state) {
    // The partial is erased only if it is still this transfer. The newest file goes first in the
    // recent list, which is cut to kMaxRecent.
    state.completed.insert_or_assign(key, record);
    const auto it = state.partials.find(key);
    if (it != state.partials.end() && it->second.transfer == entry.transfer) {
      state.partials.erase(it);
    }
    state.recent.insert(state.recent.begin(),
                        store::RecentFile{final_name, saved_path, request.size, saved_at_ms,
                                          verified.phone_name, request.transfer_id});
    if (state.recent.size() > kMaxRecent) {
      state.recent.resize(kMaxRecent);
    }
    if (auto saved = store::save_recent(data_dir_, state.recent); !saved) {
      logger()->warn("could not save recent files: {}", saved.error().text());
    }
  });
  // Closed only after the completion is in the state, so a request that finds it closed also finds
  // its record.
  transfer.closed = true;
  (void)remove_tree(transfer.dir);
  push_event(events, FileSaved{verified.phone_id, verified.phone_name, request.transfer_id,
                               final_name, display_string(saved_path),
                               util::folder_label(destination), request.size, saved_at_ms});
  return transfer_status(verified, TransferStatus::completed(record));
}

Result<std::string> Companion::write_received_file(const PartialTransfer& locked,
                                                   const fs::path& destination,
                                                   const std::string& clean_name) {
  const store::TransferRequest& request = locked.request;
  // A hidden part file inside the destination, so the final rename stays within one directory.
  // O_TRUNC discards anything left by an earlier attempt.
  const fs::path part = destination / (".ruskel-" + request.transfer_id + ".part");
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return fail_errno(errno, "could not create " + part.filename().string());
  }
  // Every failure after the open removes the part file before returning.
  const auto give_up = [&](Error error) -> Result<std::string> {
    std::error_code ignored;
    fs::remove(part, ignored);
    return fail(std::move(error));
  };

  Bytes buffer;
  buffer.reserve(std::min(request.chunk_size, kMaxChunkSize));
  for (std::uint64_t index = 0; index < request.total_chunks; ++index) {
    if (auto copied = copy_into(fd, chunk_path(locked.dir, index), buffer); !copied) {
      ::close(fd);
      return give_up(std::move(copied).error());
    }
  }
  // Flushed before the rename, so the named file never refers to contents that were not flushed.
  auto flushed = store::full_flush(fd);
  ::close(fd);
  if (!flushed) {
    return give_up(std::move(flushed).error());
  }

  // Serialises name choice and rename between this object's completions, so two of them cannot
  // both take the same free name.
  std::lock_guard name_lock(name_mutex_);
  std::string final_name = clean_name;
  // A name that is taken gets a numbered suffix on the strip_pdf_suffix stem. For example,
  // "scan.pdf" becomes "scan (2).pdf", then "scan (3).pdf", and so on, if the stem is "scan".
  if (exists_in(destination, final_name)) {
    const std::string stem = filename::strip_pdf_suffix(clean_name);
    final_name.clear();
    for (std::uint64_t n = 2; n <= kMaxCollisionNumber; ++n) {
      std::string candidate = stem + " (" + std::to_string(n) + ").pdf";
      if (!exists_in(destination, candidate)) {
        final_name = std::move(candidate);
        break;
      }
    }
    if (final_name.empty()) {
      final_name = stem + " (" + crypto::random_tag() + ").pdf";
    }
  }
  // rename replaces a file that appeared under the chosen name after it was checked.
  if (::rename(part.c_str(), (destination / final_name).c_str()) != 0) {
    return give_up(Error{std::error_code(errno, std::generic_category()),
                         "could not rename the received file"});
  }
  // Syncs the directory so the new name is written to disk.
  store::sync_dir(destination);
  return final_name;
}

}  // namespace ruskel::companion
