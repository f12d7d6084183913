#include "core/companion/chunks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/buffer_pool.h"
#include "core/companion/companion.h"
#include "core/companion/placement.h"
#include "core/crypto.h"
#include "core/store/store.h"

namespace ruskel::companion {
namespace fs = std::filesystem;

namespace {

// The buffers of ChunkBuffer: one per thread of the blocking pool that may be opening a chunk,
// within four of the largest.
BufferPool& pool() {
  static BufferPool buffers(4 * kMaxChunkSize, 16, kBufferIdleLimit);
  return buffers;
}

// Appends a chunk file to the file `part`: inside the kernel where it can (no pass through this
// process, and no copy at all on a file system that shares extents), else through `room`. The
// file must still be the one whose bytes the digest covered. `in_kernel` turns false once the
// kernel refuses, so the chunks after it go through `room` without asking again.
Result<void> append_chunk(int part, const fs::path& chunk, const ChunkStamp& verified,
                          std::span<std::uint8_t> room, bool& in_kernel) {
  const store::Fd fd(::open(chunk.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return fail_errno(errno, "could not open " + chunk.filename().string());
  }
  if (stamp_of(fd.get()) != verified) {
    return fail_errno(ESTALE, chunk.filename().string() + " changed after it was checked");
  }
  std::uint64_t left = verified.size;
  while (left > 0) {
    ssize_t moved = 0;
    if (in_kernel) {
      moved = ::copy_file_range(fd.get(), nullptr, part, nullptr, left, 0);
      if (moved < 0 &&
          (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        in_kernel = false;  // go on from the same offsets through this process
        continue;
      }
    } else {
      moved = ::read(fd.get(), room.data(), std::min<std::uint64_t>(left, room.size()));
      if (moved > 0) {
        if (auto written = store::write_all(part, room.first(static_cast<std::size_t>(moved)));
            !written) {
          return written;
        }
      }
    }
    if (moved < 0 && errno == EINTR) {
      continue;
    }
    if (moved <= 0) {
      return fail_errno(moved < 0 ? errno : EIO, "could not copy " + chunk.filename().string());
    }
    left -= static_cast<std::uint64_t>(moved);
  }
  return {};
}

}  // namespace

ChunkBuffer::ChunkBuffer(std::size_t size) : bytes_(pool().take()) {
  if (bytes_.size() < size) {
    pool().give_back(std::exchange(bytes_, Bytes(size)));
  }
}

ChunkBuffer::~ChunkBuffer() {
  pool().give_back(std::move(bytes_));
}

ChunkBuffer::ChunkBuffer(ChunkBuffer&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}

StagedChunk::StagedChunk(const fs::path& area, ByteView plain)
    : fd_(::open(area.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)) {
  if (fd_ >= 0 && (!store::write_all(fd_, plain) || !store::full_flush(fd_))) {
    ::close(fd_);
    fd_ = -1;
  }
}

StagedChunk::~StagedChunk() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::optional<ChunkStamp> StagedChunk::place(const fs::path& target) {
  if (fd_ < 0) {
    return std::nullopt;
  }
  if (link_unnamed(fd_, AT_FDCWD, target.c_str())) {
    return stamp_of(fd_);
  }
  if (errno != EEXIST) {
    return std::nullopt;
  }
  // A file of that name (one found bad, or left by a crash) is replaced in one step.
  fs::path temp = target;
  temp.replace_extension("tmp-" + crypto::random_tag());
  if (!link_unnamed(fd_, AT_FDCWD, temp.c_str())) {
    return std::nullopt;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  return stamp_of(fd_);
}

Result<std::optional<ChunkStamp>> store_chunk(const fs::path& target, ByteView plain,
                                              std::optional<StagedChunk>& staged) {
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

void assemble(ChunkAssembly& assembly, const fs::path& area, const store::TransferRequest& request,
              std::uint64_t index, const ChunkStamp& stamp, std::span<std::uint8_t> room) {
  if (index == 0 && !assembly.start(area)) {
    return;
  }
  if (!assembly.active()) {
    return;
  }
  if (assembly.chunks != index ||
      !append_chunk(assembly.fd(), chunk_path(area, index), stamp, room, assembly.in_kernel)) {
    assembly.drop();
    return;
  }
  assembly.chunks += 1;
  ::sync_file_range(assembly.fd(), static_cast<off_t>(index * request.chunk_size),
                    static_cast<off_t>(expected_chunk_length(request, index)),
                    SYNC_FILE_RANGE_WRITE);
}

std::optional<ChunkStamp> read_stored_chunk(const fs::path& area,
                                            const store::TransferRequest& request,
                                            std::uint64_t index, std::span<std::uint8_t> room) {
  const std::uint64_t length = expected_chunk_length(request, index);
  const store::Fd fd(::open(chunk_path(area, index).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::nullopt;
  }
  const auto stamp = stamp_of(fd.get());
  bool whole = stamp && stamp->size == length && length <= room.size();
  std::size_t filled = 0;
  while (whole && filled < length) {
    const ssize_t got = ::read(fd.get(), room.data() + filled, length - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    whole = got > 0;
    filled += whole ? static_cast<std::size_t>(got) : 0;
  }
  return whole ? stamp : std::nullopt;
}

Result<void> copy_chunks(int fd, const PartialTransfer& locked,
                         const std::vector<ChunkStamp>& verified) {
  const store::TransferRequest& request = locked.request;
  assert(verified.size() == request.total_chunks);
  ChunkBuffer buffer(request.chunk_size);
  bool in_kernel = true;
  for (std::uint64_t index = 0; index < request.total_chunks; ++index) {
    if (auto copied = append_chunk(fd, chunk_path(locked.dir, index), verified[index],
                                   buffer.first(request.chunk_size), in_kernel);
        !copied) {
      return copied;
    }
  }
  return {};
}

void remove_chunks(const PartialTransfer& locked) {
  for (std::uint64_t index = 0; index < locked.request.total_chunks; ++index) {
    ::unlink(chunk_path(locked.dir, index).c_str());
  }
}

}  // namespace ruskel::companion
