#pragma once

// The chunk files of a transfer's area: pooled plaintext buffers, the storing of a chunk, reading
// one back, copying chunks into the assembly or a part file, and their removal. Only file-system
// work: the caller holds the transfer's lock, or owns the digest while it is being extended.

#include <cassert>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/companion/partial.h"
#include "core/result.h"
#include "core/store/records.h"

namespace ruskel::companion {

// Plaintext buffers for chunks, reused so that a chunk costs neither a fresh mapping nor the zero
// fill of memory that the decryption overwrites anyway. Only a few are kept idle, and not for
// long, so the memory of a burst of uploads goes back to the system.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(std::size_t size);
  ~ChunkBuffer();
  ChunkBuffer(ChunkBuffer&& other) noexcept;
  ChunkBuffer& operator=(ChunkBuffer&&) = delete;

  std::span<std::uint8_t> first(std::size_t size) {
    assert(size <= bytes_.size());
    return {bytes_.data(), size};
  }

 private:
  Bytes bytes_;
};

// A chunk written and flushed into a file without a name in the transfer's area, so that chunks
// of one transfer are written in parallel outside its lock. Until it is placed it is in no
// folder: a transfer closed meanwhile removes its area undisturbed, and a crash leaves nothing.
class StagedChunk {
 public:
  // An empty stage when the file system cannot do this or the write fails; the caller then
  // stores the chunk the ordinary way, which reports a real failure.
  StagedChunk(const std::filesystem::path& area, ByteView plain);
  ~StagedChunk();
  StagedChunk(const StagedChunk&) = delete;
  StagedChunk& operator=(const StagedChunk&) = delete;

  // Gives the file the name `target`, replacing a file of that name; its stamp, or nothing when
  // it could not be placed.
  std::optional<ChunkStamp> place(const std::filesystem::path& target);

 private:
  int fd_ = -1;
};

// Stores a chunk's plaintext as the area's chunk file: the staged file when it can be placed,
// else written anew. The stamp is missing only when the stored file cannot be read back.
Result<std::optional<ChunkStamp>> store_chunk(const std::filesystem::path& target, ByteView plain,
                                              std::optional<StagedChunk>& staged);

// Copies chunk `index`, whose file has `stamp`, to the end of the transfer's assembly (begun with
// chunk 0), and lets the disk start writing it. An assembly that lacks a chunk before it, or
// cannot take it, is dropped: the completion then copies the chunks itself.
void assemble(ChunkAssembly& assembly, const std::filesystem::path& area,
              const store::TransferRequest& request, std::uint64_t index, const ChunkStamp& stamp,
              std::span<std::uint8_t> room);

// Reads stored chunk `index` into `room`; the stamp of the file it read, or nothing when that
// file cannot be read whole or has another length than the chunk's.
std::optional<ChunkStamp> read_stored_chunk(const std::filesystem::path& area,
                                            const store::TransferRequest& request,
                                            std::uint64_t index, std::span<std::uint8_t> room);

// Appends the transfer's chunk files to `fd` in index order; `verified` are their stamps when
// the digest covered them.
Result<void> copy_chunks(int fd, const PartialTransfer& locked,
                         const std::vector<ChunkStamp>& verified);

// Removes the chunk files but keeps the rest of the area.
void remove_chunks(const PartialTransfer& locked);

}  // namespace ruskel::companion
