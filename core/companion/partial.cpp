/*
 * Implements the helpers for transfers in progress. It reads a chunk file's identity stamp through
 * fstat or stat, and it keeps a process-wide count of open assembly files that
 * ChunkAssembly::start and drop keep in step with the descriptor each assembly holds. It derives
 * area paths, chunk lengths and map keys from a transfer request. ChunkDigest::reset discards the
 * hash, the stamps and the assembly together, so a reset digest starts again from chunk 0.
 */
#include "core/companion/partial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace ruskel::companion {

std::shared_ptr<PartialTransfer::Shared> PartialTransfer::new_shared(PartialTransfer transfer) {
  auto shared = std::make_shared<Shared>();
  shared->transfer = std::move(transfer);
  return shared;
}

namespace {

// Times are folded into nanoseconds. For example, 12 s and 345 ns give 12000000345.
ChunkStamp stamp_from(const struct stat& info) {
  constexpr std::int64_t kNs = 1000000000;
  return ChunkStamp{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec * kNs + info.st_mtim.tv_nsec,
      info.st_ctim.tv_sec * kNs + info.st_ctim.tv_nsec};
}

}  // namespace

std::optional<ChunkStamp> stamp_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::nullopt;
  }
  return stamp_from(info);
}

std::optional<ChunkStamp> stamp_of(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return stamp_from(info);
}

namespace {

// Transfers that hold an assembly at once; the others copy their chunks at completion.
constexpr unsigned kMaxAssemblies = 64;
std::atomic<unsigned> assemblies{0};

}  // namespace

bool ChunkAssembly::start(const std::filesystem::path& area) {
  drop();
  // fetch_add returns the count before this caller's increment. The 65th concurrent caller
  // therefore sees 64, gives its slot back and fails.
  if (assemblies.fetch_add(1) >= kMaxAssemblies) {
    assemblies.fetch_sub(1);
    return false;
  }
  // The mode a received file is created with; the area keeps it private until then.
  fd_ = ::open(area.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    assemblies.fetch_sub(1);
    return false;
  }
  return true;
}

// Calling this again does no harm, because the counter drops only when a descriptor was open. The
// chunk count and the in_kernel flag return to their starting values either way.
void ChunkAssembly::drop() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    assemblies.fetch_sub(1);
  }
  chunks = 0;
  in_kernel = true;
}

void ChunkDigest::reset() {
  sha = std::make_unique<crypto::Sha256>();
  stamps.clear();
  assembly.drop();
}

std::filesystem::path chunk_path(const std::filesystem::path& area, std::uint64_t index) {
  return area / (std::to_string(index) + ".chunk");
}

std::filesystem::path saving_record_path(const std::filesystem::path& area) {
  return area / "saving.json";
}

std::uint64_t expected_chunk_length(const store::TransferRequest& request, std::uint64_t index) {
  // The last chunk gets the remainder. For example, with size 10 and chunk size 4, three chunks
  // have lengths 4, 4 and 2.
  if (index + 1 == request.total_chunks) {
    return request.size - index * request.chunk_size;
  }
  return request.chunk_size;
}

std::uint64_t bytes_of(const store::TransferRequest& request,
                       const std::set<std::uint64_t>& indices) {
  std::uint64_t total = 0;
  for (const auto index : indices) {
    total += expected_chunk_length(request, index);
  }
  return total;
}

std::string transfer_key(const std::string& phone_id, const std::string& transfer_id) {
  return phone_id + "/" + transfer_id;
}

}  // namespace ruskel::companion
