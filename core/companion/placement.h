#pragma once

// The placing of a received document in the destination folder: its hidden part file there, the
// choice of a free final name, the rename that never replaces a file, the saving record kept
// across that rename, and the check of a file saved before a crash. Only file-system work: the
// caller holds the transfer's lock, and the engine's name lock while a final name is taken.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/companion/partial.h"
#include "core/result.h"
#include "core/store/records.h"
#include "core/store/store.h"

namespace ruskel::companion {

// Gives the open file without a name (made with O_TMPFILE) the name `name` in the folder `dir_fd`
// (AT_FDCWD: `name` is a path); false, with errno, when it cannot, an existing name included.
bool link_unnamed(int fd, int dir_fd, const char* name);

// Whether the file holds exactly `size` bytes with this SHA-256; a link is not followed.
bool holds_document(const std::filesystem::path& file, std::uint64_t size,
                    const std::string& sha256);

// A transfer's document in the destination folder: first under its hidden part file's name,
// written and flushed, then under its final name. Everything it does works on the folder that
// write() opened, even if that folder is renamed meanwhile.
class PartFile {
 public:
  // The part file of the transfer `locked`; nothing is written until write().
  explicit PartFile(const PartialTransfer& locked);

  // Writes the document into the part file in `destination` and flushes it. The `assembly`,
  // when there is one and the folder is on its file system, becomes the part file; otherwise
  // `fill` writes the document into a new one.
  Result<void> write(const std::filesystem::path& destination, const ChunkAssembly* assembly,
                     const std::function<Result<void>(int fd)>& fill);

  // After a write() that succeeded: gives the part file a free name in the folder, derived from
  // `clean_name`, and sets it as the record's savedAs; the record is kept in the transfer's area
  // before the rename. The caller holds the name lock.
  Result<void> place(store::CompletedTransfer& record, const std::string& clean_name);

 private:
  // Removes the part file and the saving record; returns `error`.
  Unexpected give_up(Error error) const;

  std::string name_;
  std::filesystem::path area_;
  std::optional<store::Fd> folder_;
};

}  // namespace ruskel::companion
