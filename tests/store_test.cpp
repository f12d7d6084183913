/*
 * Tests the store's file helpers on a real temporary folder. FolderWatch uses inotify to record
 * the names created and renamed during a write. This shows that write_atomic writes a temporary
 * file beside the target and renames it into place, and that a failed write leaves no temporary
 * file. Other tests force each error code by changing the umask, a file size limit or the kind of
 * the target. They restore these process-wide settings before asserting.
 */
#include "core/store/store.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ruskel::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The 07777 mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
// bits.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted, so comparing with an expected list does not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

// Records what happens to the names in one folder while a write runs.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  }
  ~FolderWatch() { ::close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // "create <name>", "moved_from <name>", "moved_to <name>" in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    // alignas lets the buffer be read as inotify_event records. The one non-blocking read takes
    // what is queued now; with nothing queued it returns -1 and the loop does not run.
    alignas(inotify_event) std::array<char, 8192> buffer{};
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      const std::string name = event->len > 0 ? event->name : "";
      if (event->mask & IN_CREATE)
        out.push_back("create " + name);
      if (event->mask & IN_MOVED_FROM)
        out.push_back("moved_from " + name);
      if (event->mask & IN_MOVED_TO)
        out.push_back("moved_to " + name);
      // The name is padded with zero bytes that len counts, so the next record starts
      // sizeof(inotify_event) + len bytes further on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return out;
  }

 private:
  int fd_;
};

TEST(WriteAtomic, WritesThroughARandomTempNameBesideTheTarget) {
  struct Case {
    const char* target;
    const char* temp_pattern;
  };
  // The last extension is replaced by .tmp- and eight hex digits: archive.tar.gz gives
  // archive.tar.tmp-XXXXXXXX, and secrets, with no extension, gives secrets.tmp-XXXXXXXX.
  const std::array cases{
      Case{"config.json", R"(config\.tmp-[0-9a-f]{8})"},
      Case{"3.chunk", R"(3\.tmp-[0-9a-f]{8})"},
      Case{"secrets", R"(secrets\.tmp-[0-9a-f]{8})"},
      Case{"archive.tar.gz", R"(archive\.tar\.tmp-[0-9a-f]{8})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    TempDir dir;
    const FolderWatch watch(dir.path());
    ASSERT_TRUE(write_atomic(dir / c.target, as_bytes("{}")));

    const auto events = watch.events();
    // Three events: the temp file is created, then renamed onto the target, which is never created
    // under its own name.
    ASSERT_EQ(events.size(), 3u);
    const std::string temp = events[0].substr(std::string("create ").size());
    EXPECT_TRUE(std::regex_match(temp, std::regex(c.temp_pattern))) << temp;
    EXPECT_EQ(events[1], "moved_from " + temp);
    EXPECT_EQ(events[2], std::string("moved_to ") + c.target);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{c.target});
    EXPECT_EQ(read_text(dir / c.target), "{}");
  }
}

TEST(WriteAtomic, TempNamesDifferBetweenWrites) {
  TempDir dir;
  const FolderWatch watch(dir.path());
  ASSERT_TRUE(write_atomic(dir / "a.json", as_bytes("1")));
  ASSERT_TRUE(write_atomic(dir / "a.json", as_bytes("2")));
  const auto events = watch.events();
  ASSERT_EQ(events.size(), 6u);
  // Events 0 and 3 are the creates of the two writes' temp files.
  EXPECT_NE(events[0], events[3]);
}

TEST(WriteAtomic, ReplacedFileGetsOwnerOnlyModeWhateverTheUmask) {
  TempDir dir;
  const auto target = dir / "config.json";
  write_text(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  // With umask 0 nothing narrows the creation mode, so 0600 shows the mode is set on purpose and
  // the old 0644 is not kept. The umask is restored before the asserts, so a failing one cannot
  // leave it at 0.
  const mode_t saved = ::umask(0);

  const auto written = write_atomic(target, as_bytes("new"));
  ::umask(saved);

  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_text(target), "new");
}

TEST(WriteAtomic, MissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  const auto written = write_atomic(dir / "missing" / "config.json", as_bytes("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteAtomic, FailedRenameRemovesTheTempFile) {
  TempDir dir;
  fs::create_directory(dir / "config.json");  // a folder cannot be replaced by a file
  const FolderWatch watch(dir.path());

  const auto written = write_atomic(dir / "config.json", as_bytes("x"));

  ASSERT_FALSE(written);
  // The error comes from the rename onto a folder, made after the temp file was written.
  EXPECT_EQ(written.error().code, std::errc::is_a_directory);
  ASSERT_FALSE(watch.events().empty());  // the temp file did exist
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(WriteAtomic, FailedWriteKeepsTheOldContentAndRemovesTheTempFile) {
  TempDir dir;
  const auto target = dir / "recent.json";
  write_text(target, "old content");
  // A file size limit makes the write fail part-way, as a full disk would.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ makes going past the 4096-byte limit fail the write with EFBIG instead of
  // killing the test; 10000 bytes is past it.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  const auto written = write_atomic(target, as_bytes(std::string(10000, 'x')));
  setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, std::errc::file_too_large);
  EXPECT_EQ(read_text(target), "old content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"recent.json"});
}

TEST(WriteAtomic, PathWithZeroByteFails) {
  TempDir dir;
  // The length 9 keeps the embedded zero byte, which a C string path cannot carry.
  const fs::path target = dir.path().string() + std::string("/a\0b.json", 9);
  const auto written = write_atomic(target, as_bytes("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, std::errc::invalid_argument);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(EnsurePrivateDir, MakesTheFolderOwnerOnlyAndLeavesParentsAlone) {
  TempDir dir;
  // With umask 022 the parents come out 0755 through the umask alone, while the leaf is set to
  // 0700.
  const mode_t saved = ::umask(022);
  const auto made = ensure_private_dir(dir / "a" / "b" / "c");
  ::umask(saved);

  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0755u);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0700u);
}

TEST(EnsurePrivateDir, NarrowsAnExistingFolder) {
  TempDir dir;
  fs::create_directory(dir / "data");
  ASSERT_EQ(::chmod((dir / "data").c_str(), 0755), 0);
  ASSERT_TRUE(ensure_private_dir(dir / "data"));
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
}

TEST(EnsurePrivateDir, FailsOnAFileOrAZeroByte) {
  TempDir dir;
  write_text(dir / "file", "x");
  ASSERT_EQ(::chmod((dir / "file").c_str(), 0644), 0);
  // A file in the way fails with its mode left unchanged. A path under a file and a path with a
  // zero byte fail too, and none of them creates anything.
  EXPECT_FALSE(ensure_private_dir(dir / "file"));
  EXPECT_EQ(mode_of(dir / "file"), 0644u);
  EXPECT_FALSE(ensure_private_dir(dir / "file" / "sub"));
  EXPECT_FALSE(ensure_private_dir(dir.path().string() + std::string("/x\0y", 4)));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
}

TEST(FlushDir, ReportsWhatStoppedIt) {
  TempDir dir;
  ASSERT_TRUE(write_atomic(dir / "file", as_bytes("x")));
  EXPECT_TRUE(flush_dir(dir.path()));
  EXPECT_EQ(flush_dir(dir / "missing").error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(flush_dir(dir / "file").error().code, std::errc::not_a_directory);
}

TEST(ReadAll, GivesContentNothingOrTheError) {
  TempDir dir;
  write_text(dir / "f", std::string("a\0b", 3));
  // read_all gives three outcomes: content with zero bytes kept, success holding nothing for a
  // missing file, and an error such as reading a folder.
  const auto content = read_all(dir / "f");
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(**content, std::string("a\0b", 3));

  const auto missing = read_all(dir / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  const auto folder = read_all(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);
}

}  // namespace
}  // namespace ruskel::store
