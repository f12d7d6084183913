/*
 * Writes, reads and flushes the engine's state files with POSIX calls, returning failures as
 * Result errors. write_atomic checks the path, has write_and_flush create a temporary file beside
 * the target and push it through write_all and full_flush, then renames it over the target;
 * flush_dir is the later step that makes that rename durable. remove_write_leftovers deletes the
 * temporaries a killed process left, and read_all returns a whole file, or nothing when it is
 * missing.
 */
#include "core/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "core/crypto.h"
#include "core/util.h"

namespace ruskel::store {
namespace fs = std::filesystem;

namespace {

// A path with a zero byte would be cut short by the system calls and name another file.
bool has_nul(const fs::path& path) {
  return path.native().find('\0') != std::string::npos;
}

Unexpected nul_in_path() {
  return fail_errno(EINVAL, "path contains a zero byte");
}

// An OS failure that names its file and the system's reason, so that a person can act on it.
Unexpected fail_at(int err, std::string_view doing, const fs::path& path) {
  // The text reads "<doing> <path>: <reason>", with the reason taken from the portable message for
  // the errno value.
  return fail_errno(
      err, std::string(doing) + " " + path.string() + ": " + std::generic_category().message(err));
}

Result<void> write_and_flush(const fs::path& file, ByteView bytes) {
  // O_TRUNC empties a file that already has this name, 0600 limits the content to the owner, and
  // O_CLOEXEC keeps the descriptor out of child processes.
  const Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return fail_at(errno, "could not write", file);
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    return written;
  }
  return full_flush(fd.get());
}

}  // namespace

Result<void> write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail_errno(errno);
    }
    // A write of zero bytes would make the loop spin forever, so it is treated as an I/O error.
    if (n == 0) {
      return fail(std::make_error_code(std::errc::io_error), "failed to write whole buffer");
    }
    // Skips what was written: 10 bytes of which 4 were written leave the last 6 for the next
    // round.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> full_flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return fail_errno(errno);
    }
  }
  return {};
}

Result<void> write_atomic(const fs::path& target, ByteView bytes) {
  if (has_nul(target)) {
    return nul_in_path();
  }
  fs::path temp = target;
  // Keeping the temporary file in the target's folder keeps the rename on one file system, where
  // it replaces the target in a single step. The random tag keeps concurrent writes of one target
  // apart.
  temp.replace_extension("tmp-" + crypto::random_tag());
  auto result = write_and_flush(temp, bytes);
  // The rename runs only after the flush, so the target never names content that could still be
  // lost.
  if (result && ::rename(temp.c_str(), target.c_str()) != 0) {
    result = fail_at(errno, "could not write", target);
  }
  // This covers a failed write, flush or rename. After a successful rename the temporary name no
  // longer exists.
  if (!result) {
    ::unlink(temp.c_str());
  }
  return result;
}

Result<void> ensure_private_dir(const fs::path& folder) {
  if (has_nul(folder)) {
    return nul_in_path();
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return fail(ec, "could not create " + folder.string() + ": " + ec.message());
  }
  // This also runs for a folder that already existed, so its mode is tightened either way.
  while (::chmod(folder.c_str(), 0700) != 0) {
    if (errno != EINTR) {
      return fail_at(errno, "could not make private", folder);
    }
  }
  return {};
}

void remove_write_leftovers(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    // The last ".tmp-" in the name is used; the 5 skipped below is its length.
    const auto mark = name.rfind(".tmp-");
    if (mark == std::string::npos) {
      continue;
    }
    const std::string_view tag = std::string_view(name).substr(mark + 5);
    // Only the tag shape that write_atomic produces, eight lowercase hex digits, is removed, so
    // other files with ".tmp-" in their names stay.
    if (tag.size() == 8 && util::is_lower_hex(tag)) {
      ::unlink(it->path().c_str());
    }
  }
}

Result<void> flush_dir(const fs::path& folder) {
  if (has_nul(folder)) {
    return nul_in_path();
  }
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return fail_errno(errno);
  }
  return full_flush(fd.get());
}

Result<std::optional<std::string>> read_all(const fs::path& file) {
  if (has_nul(file)) {
    return nul_in_path();
  }
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      // A missing file gives an empty optional, unlike an existing empty file, which gives an
      // empty string.
      return std::optional<std::string>();
    }
    return fail_at(errno, "could not read", file);
  }
  std::string content;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail_at(errno, "could not read", file);
    }
    if (n == 0) {
      return std::optional<std::string>(std::move(content));
    }
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace ruskel::store
