#include "core/companion/placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <set>

#include "core/companion/companion.h"
#include "core/crypto.h"
#include "core/filename.h"

namespace ruskel::companion {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxCollisionNumber = 99999;
// Final names taken by others between the choice and the rename before a completion gives up.
constexpr std::uint32_t kMaxPlaceAttempts = 16;

// Whether any entry holds the name in the folder. A link counts as itself, not as its target: a
// link whose target is gone (a drive not mounted) still holds its name, and no rename may take it.
bool taken_at(int folder_fd, const std::string& name, const std::set<std::string>& refused) {
  struct stat info {};
  return refused.contains(name) ||
         ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The cleaned name when it is free, else the first free "{stem} ({n}).pdf". Names a rename has
// refused as taken count as taken, whatever the folder says of them now.
std::string free_name(int folder_fd, const std::string& clean_name,
                      const std::set<std::string>& refused) {
  if (!taken_at(folder_fd, clean_name, refused)) {
    return clean_name;
  }
  const std::string stem = filename::strip_pdf_suffix(clean_name);
  for (std::uint64_t n = 2; n <= kMaxCollisionNumber; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ").pdf";
    if (!taken_at(folder_fd, candidate, refused)) {
      return candidate;
    }
  }
  return stem + " (" + crypto::random_tag() + ").pdf";
}

// Gives the part file its final name without ever replacing a file that took that name since it
// was chosen: EEXIST then.
Result<void> place_without_replacing(int folder_fd, const std::string& part,
                                     const std::string& final_name) {
  if (::renameat2(folder_fd, part.c_str(), folder_fd, final_name.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL) {
    return fail_errno(errno, "could not rename the received file");
  }
  // A file system without the flag: a hard link is refused on an existing name too.
  if (::linkat(folder_fd, part.c_str(), folder_fd, final_name.c_str(), 0) == 0) {
    ::unlinkat(folder_fd, part.c_str(), 0);
    return {};
  }
  if (errno != EPERM && errno != EOPNOTSUPP) {
    return fail_errno(errno, "could not rename the received file");
  }
  // Neither (FAT and the like): the name was found free just now.
  if (::renameat(folder_fd, part.c_str(), folder_fd, final_name.c_str()) != 0) {
    return fail_errno(errno, "could not rename the received file");
  }
  return {};
}

// Writes the saving record into the transfer's area and makes its name there durable before the
// received file takes its final name: the folder may be on another file system than the
// destination, whose flush after the rename would not carry the record with it.
Result<void> keep_saving_record(const fs::path& area, ByteView line) {
  if (auto kept = store::write_atomic(saving_record_path(area), line); !kept) {
    return kept;
  }
  return store::flush_dir(area);
}

}  // namespace

bool link_unnamed(int fd, int dir_fd, const char* name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dir_fd, name, AT_SYMLINK_FOLLOW) == 0;
}

bool holds_document(const fs::path& file, std::uint64_t size, const std::string& sha256) {
  const store::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != size) {
    return false;
  }
  crypto::Sha256 digest;
  Bytes buffer(std::min<std::uint64_t>(size, kMaxChunkSize));
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    digest.update(ByteView(buffer.data(), static_cast<std::size_t>(got)));
    total += static_cast<std::uint64_t>(got);
  }
  return total == size && crypto::hex(digest.finish()) == sha256;
}

// One part file per phone and transfer: phones may use the same transfer ids.
PartFile::PartFile(const PartialTransfer& locked)
    : name_(".ruskel-" + locked.phone_id + "_" + locked.request.transfer_id + ".part"),
      area_(locked.dir) {}

Result<void> PartFile::write(const fs::path& destination, const ChunkAssembly* assembly,
                             const std::function<Result<void>(int fd)>& fill) {
  folder_.emplace(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_->get() < 0) {
    return fail_errno(errno, "could not open the destination folder");
  }
  // A leftover of an earlier attempt is ours to replace; whatever lies at the name (a link
  // included) is removed, never written through.
  ::unlinkat(folder_->get(), name_.c_str(), 0);
  const bool adopted =
      assembly != nullptr && link_unnamed(assembly->fd(), folder_->get(), name_.c_str());
  const store::Fd created(adopted ? -1
                                  : ::openat(folder_->get(), name_.c_str(),
                                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                             0666));
  const int fd = adopted ? assembly->fd() : created.get();
  if (fd < 0) {
    return fail_errno(errno, "could not create " + name_);
  }
  if (!adopted) {
    if (auto filled = fill(fd); !filled) {
      return give_up(std::move(filled).error());
    }
  }
  if (auto flushed = store::full_flush(fd); !flushed) {
    return give_up(std::move(flushed).error());
  }
  return {};
}

Result<void> PartFile::place(store::CompletedTransfer& record, const std::string& clean_name) {
  assert(folder_ && folder_->get() >= 0);
  std::set<std::string> refused;
  for (std::uint32_t attempt = 1;; ++attempt) {
    record.saved_as = free_name(folder_->get(), clean_name, refused);
    // A folder path without a JSON form cannot be kept; such a save goes without the record.
    if (auto line = store::completed_json(record)) {
      if (auto kept = keep_saving_record(area_, as_bytes(*line)); !kept) {
        return give_up(std::move(kept).error());
      }
    }
    auto placed = place_without_replacing(folder_->get(), name_, record.saved_as);
    if (placed) {
      break;
    }
    if (placed.error().code != std::errc::file_exists || attempt == kMaxPlaceAttempts) {
      return give_up(std::move(placed).error());
    }
    refused.insert(record.saved_as);  // it appeared since it was chosen
  }
  (void)store::full_flush(folder_->get());
  return {};
}

Unexpected PartFile::give_up(Error error) const {
  ::unlinkat(folder_->get(), name_.c_str(), 0);
  ::unlink(saving_record_path(area_).c_str());
  return fail(std::move(error));
}

}  // namespace ruskel::companion
