#pragma once

// Transfers in progress: the in-memory record of each, shared between the engine's map and the
// requests working on it, and the layout of its partial area in the data directory
// (partials/{phoneId}/{transferId} with meta.json and one "{n}.chunk" per stored chunk).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/store/records.h"

namespace ruskel::companion {

// Every field is read and changed only while the transfer's lock is held.
struct PartialTransfer {
  store::TransferRequest request;
  std::string phone_id;
  std::filesystem::path dir;
  std::set<std::uint64_t> received;  // ordered: status and completion walk it in index order
  std::int64_t updated_at_ms = 0;
  bool closed = false;  // set once; the area is gone and the map entry removed

  struct Shared;
  static std::shared_ptr<Shared> new_shared(PartialTransfer transfer);
};

// What identifies a stored chunk file's content: a file replaced or written to since gives
// another stamp.
struct ChunkStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const ChunkStamp&) const = default;
};

// The stamp of an open file, or of the file at a path; nothing when it cannot be read.
std::optional<ChunkStamp> stamp_of(int fd);
std::optional<ChunkStamp> stamp_of(const std::filesystem::path& file);

// The hashed chunks copied in index order into a file without a name in the transfer's area, so
// that the completion can give this file its name in the folder instead of copying every chunk
// then; the disk writes it while later chunks arrive. A crash leaves nothing of it.
class ChunkAssembly {
 public:
  ChunkAssembly() = default;
  ~ChunkAssembly() { drop(); }
  ChunkAssembly(const ChunkAssembly&) = delete;
  ChunkAssembly& operator=(const ChunkAssembly&) = delete;

  // Starts an empty one in `area`; false when the file system cannot make such a file or too
  // many transfers hold one (each holds a descriptor and disk space).
  bool start(const std::filesystem::path& area);
  void drop();
  bool active() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  std::uint64_t chunks = 0;  // chunks 0 .. chunks-1 are in it
  bool in_kernel = true;     // false once the kernel refused to copy into it

 private:
  int fd_ = -1;
};

// The SHA-256 of the stored chunks 0 .. n-1 in index order, extended as that prefix grows, so
// that the completion need not read them again; `stamps` holds the file of each hashed chunk.
// It lives in memory only: after a restart it starts empty and the completion reads the chunks.
// `stamps` is changed only under the transfer's lock; while `extending` is set, the task that set
// it alone uses `sha` and `assembly`, outside that lock.
struct ChunkDigest {
  std::unique_ptr<crypto::Sha256> sha = std::make_unique<crypto::Sha256>();
  std::vector<ChunkStamp> stamps;
  ChunkAssembly assembly;
  bool extending = false;

  std::uint64_t next() const { return stamps.size(); }
  void reset();
};

// A transfer with its own lock. The lock may be held while the engine lock is taken, never the
// other way round.
struct PartialTransfer::Shared {
  std::mutex mutex;
  PartialTransfer transfer;
  ChunkDigest digest;                   // under `mutex` too, but see ChunkDigest
  std::condition_variable digest_idle;  // signalled when `digest.extending` is cleared
};

using TransferHandle = std::shared_ptr<PartialTransfer::Shared>;

// The value of the engine's partials map: the request copy lets conflicts be judged under the
// engine lock without taking the transfer's lock.
struct PartialEntry {
  store::TransferRequest request;
  TransferHandle transfer;
};

// The area joined with "{index}.chunk".
std::filesystem::path chunk_path(const std::filesystem::path& area, std::uint64_t index);

// The area joined with "saving.json": the record of a received file about to get its final name,
// kept until the completed record is written, so that a crash in between cannot save it twice.
std::filesystem::path saving_record_path(const std::filesystem::path& area);

// chunkSize, or what is left of the document for the last chunk. `index` < totalChunks.
std::uint64_t expected_chunk_length(const store::TransferRequest& request, std::uint64_t index);

// The sum of the expected lengths of the given chunks.
std::uint64_t bytes_of(const store::TransferRequest& request,
                       const std::set<std::uint64_t>& indices);

// "{phoneId}/{transferId}".
std::string transfer_key(const std::string& phone_id, const std::string& transfer_id);

}  // namespace ruskel::companion
