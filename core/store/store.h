#pragma once

// File primitives for the engine's state: every state file is replaced whole, so a crash or a full
// disk leaves either the old or the new content, never a mixture; folders that hold state are
// private to the user.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/result.h"

namespace ruskel::store {

// Owns a file descriptor and closes it on scope exit; the result of close is of no use once the
// data was flushed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Replaces `target` with `bytes`: writes them to a temporary file beside it (the file name's
// extension replaced by "tmp-" and eight random hex digits, e.g. config.tmp-0c7a3f91), created
// with mode 0600, flushes it to the device and renames it over the target. On failure the target
// is unchanged and the temporary file removed. Missing folders are not created.
Result<void> write_atomic(const std::filesystem::path& target, ByteView bytes);

// Creates `folder` with every missing parent (new ones get 0777 less the umask) and sets the
// folder itself, not its parents, to mode 0700.
Result<void> ensure_private_dir(const std::filesystem::path& folder);

// Removes the temporary files that writes into `folder` left when the process was killed inside
// write_atomic. Only while no write into the folder can be under way. Errors are ignored.
void remove_write_leftovers(const std::filesystem::path& folder);

// Makes new entries of `folder` durable (after a rename into it): the error that stopped it.
Result<void> flush_dir(const std::filesystem::path& folder);

// Flushes an open file or folder to the storage device, retried while interrupted. fsync on Linux;
// a macOS build needs F_FULLFSYNC here, as its fsync stops at the drive's cache.
Result<void> full_flush(int fd);

// Writes all of `bytes` to `fd`, resuming after partial or interrupted writes.
Result<void> write_all(int fd, ByteView bytes);

// The whole content of a file; nothing when it does not exist. Any other error is returned.
Result<std::optional<std::string>> read_all(const std::filesystem::path& file);

}  // namespace ruskel::store
