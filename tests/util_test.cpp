/*
 * Table-driven tests of the core utilities: UTF-8 decoding and repair, display-name cleaning,
 * folder labels relative to the home folder, epoch and ISO time text, strict number parsing, hex
 * and percent text, splitting, and the buffer pool's rules for keeping and freeing buffers. Each
 * table runs its cases under SCOPED_TRACE, so a failure names its case. The folder-label fixture
 * saves and restores HOME because those tests change it.
 */
#include "core/util.h"

#include "core/buffer_pool.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace ruskel::util {
namespace {

// The loop relies on next_char moving pos forward by at least one byte on every call.
std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();)
    out.push_back(next_char(text, pos));
  return out;
}

TEST(UtilUtf8, DecodesAndReplacesEachMaximalIllFormedPart) {
  struct Case {
    const char* what;
    std::string bytes;
    std::u32string chars;
  };
  // The case names and expected counts set how much each replacement covers. A truncated sequence
  // collapses into one U+FFFD, while an overlong form, a surrogate or a value above the top gives
  // one U+FFFD for each of its bytes.
  const std::array cases{
      Case{"ascii and every length", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\x84",
           U"a\u00e9\u20ac\U0001F4C4"},
      Case{"bounds", "\xc2\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf", U"\u0080\uFFFF\U0010FFFF"},
      Case{"stray continuation", "\x80x", U"\uFFFDx"},
      Case{"overlong two bytes", "\xc0\xaf", U"\uFFFD\uFFFD"},
      Case{"overlong three bytes", "\xe0\x80\xaf", U"\uFFFD\uFFFD\uFFFD"},
      Case{"surrogate", "\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},
      Case{"above U+10FFFF", "\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      Case{"invalid lead", "\xff\xf5", U"\uFFFD\uFFFD"},
      Case{"truncated", "\xe2\x82", U"\uFFFD"},
      Case{"truncated before ascii",
           "\xf0\x9f\x93"
           "A",
           U"\uFFFDA"},
      Case{"nul", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  // Each case checks decoding, and also that to_valid_utf8 equals the re-encoding of the expected
  // characters, so repair and decoding agree on where replacements go.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.bytes), c.chars);
    std::string encoded;
    for (const char32_t ch : c.chars)
      append_utf8(encoded, ch);
    EXPECT_EQ(to_valid_utf8(c.bytes), encoded);
  }
}

TEST(UtilDisplayName, Cleans) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // The cases show that runs of whitespace collapse and the ends are trimmed, and that controls
  // are dropped after the collapse: "a \x01 b" keeps both spaces. The result stays under 64 bytes.
  const std::array cases{
      Case{"ends and runs", "  Alice's   MacBook \t Pro  ", "Alice's MacBook Pro"},
      Case{"control inside a word", "Be\x07ll", "Bell"},
      Case{"control word between words", "a \x01 b", "a  b"},
      Case{"control word first", "\x01 a", "a"},
      Case{"only blanks and controls", " \t\x01\x02 \xc2\xa0\x7f", ""},
      Case{"empty", "", ""},
      Case{"every White_Space separator",
           "a\xc2\x85"
           "b\xc2\xa0"
           "c\xe1\x9a\x80"
           "d\xe2\x80\x80"
           "e\xe2\x80\x8a"
           "f\xe2\x80\xa8"
           "g\xe2\x80\xa9"
           "h\xe2\x80\xaf"
           "i\xe2\x81\x9f"
           "j\xe3\x80\x80"
           "k\x0b"
           "l\x0c"
           "m\r\nn",
           "a b c d e f g h i j k l m n"},
      Case{"C1 controls and DEL",
           "a\xc2\x80\xc2\x9f\x7f"
           "b",
           "ab"},
      Case{"zero width space is no whitespace",
           "a\xe2\x80\x8b"
           "b",
           "a\xe2\x80\x8b"
           "b"},
      Case{"64 letters", std::string(64, 'x'), std::string(63, 'x')},
      Case{"two-byte character cut whole, then trimmed", std::string(61, 'x') + " \xc3\xa9",
           std::string(61, 'x')},
      Case{"cut before trim, nothing added back", std::string(62, 'x') + " yz",
           std::string(62, 'x')},
      Case{"ill-formed bytes become U+FFFD", "PC\xff", "PC\xef\xbf\xbd"},
      Case{"replacement counted in the cut", std::string(61, 'x') + "\xff", std::string(61, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clean_display_name(c.in), c.out);
  }
}

// After each test, HOME is put back as it was, or removed if it was unset.
class UtilFolderLabel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME"))
      saved_home_ = home;
  }
  void TearDown() override {
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_home_;
};

TEST_F(UtilFolderLabel, RelativeInsideHomeElseWholePath) {
  struct Case {
    const char* home;
    std::string folder;
    std::string label;
  };
  // The folder and HOME are compared after lexical normalisation, as the double slash, the dot and
  // the trailing slashes show. Home itself keeps the whole path. A folder counts as inside home
  // only when home ends at a path component, so "/home/user2" is not inside "/home/user".
  const std::array cases{
      Case{"/home/user", "/home/user/Documents/Ruskel", "Documents/Ruskel"},
      Case{"/home/user", "/home/user", "/home/user"},
      Case{"/home/user", "/home/user/", "/home/user/"},
      Case{"/home/user", "/home/user2/Documents", "/home/user2/Documents"},
      Case{"/home/user", "/srv/scans", "/srv/scans"},
      Case{"/home/user/", "/home/user/Scans", "Scans"},
      Case{"/home/user", "/home//user/./Scans/", "Scans"},
      Case{"/home/user", "/home/user/Sc\xffns", "Sc\xef\xbf\xbdns"},
      Case{"/home/user", "/srv/\xff", "/srv/\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    setenv("HOME", c.home, 1);
    EXPECT_EQ(folder_label(c.folder), c.label);
  }
}

// When HOME is unset or empty, the home folder comes from the account database instead. The test
// is skipped when the account has none.
TEST_F(UtilFolderLabel, FallsBackToTheAccountDatabase) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  const std::filesystem::path account_home = entry->pw_dir;
  if (account_home.empty())
    GTEST_SKIP() << "the account has no home folder";
  for (const bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    if (unset) {
      unsetenv("HOME");
    } else {
      setenv("HOME", "", 1);
    }
    EXPECT_EQ(folder_label(account_home / "Scans"), "Scans");
  }
}

// Times before the epoch clamp to 0, and microseconds are truncated: 1500999 µs gives 1500 ms.
TEST(UtilTime, EpochMillisecondsNeverNegative) {
  using std::chrono::system_clock;
  EXPECT_EQ(epoch_ms(system_clock::time_point(std::chrono::milliseconds(-1))), 0);
  EXPECT_EQ(epoch_ms(system_clock::time_point(std::chrono::hours(-24 * 365))), 0);
  EXPECT_EQ(epoch_ms(system_clock::time_point(std::chrono::microseconds(1500999))), 1500);
  EXPECT_GT(now_ms(), 1700000000000);
}

TEST(UtilTime, IsoTime) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // Negative times round down to the earlier second, so -1001 ms reads 58.999 of the minute before
  // the epoch. The cases cover the leap-year rule for centuries, years at and below zero (written
  // with four digits and a minus sign), and years longer than four digits.
  const std::array cases{
      Case{0, "1970-01-01T00:00:00.000Z"},
      Case{1700000000123, "2023-11-14T22:13:20.123Z"},
      Case{-1, "1969-12-31T23:59:59.999Z"},
      Case{-1001, "1969-12-31T23:59:58.999Z"},
      Case{951782400000, "2000-02-29T00:00:00.000Z"},
      Case{951782400000 + 86400000, "2000-03-01T00:00:00.000Z"},
      Case{1709208000000, "2024-02-29T12:00:00.000Z"},
      Case{-58060800000, "1968-02-29T00:00:00.000Z"},
      Case{4107542400000 - 86400000, "2100-02-28T00:00:00.000Z"},
      Case{4107542400000, "2100-03-01T00:00:00.000Z"},
      Case{-2203891200000 - 1, "1900-02-28T23:59:59.999Z"},
      Case{-62135596800000, "0001-01-01T00:00:00.000Z"},
      Case{-62162035200000, "0000-03-01T00:00:00.000Z"},
      Case{-62167219200000 - 1, "-0001-12-31T23:59:59.999Z"},
      Case{253402300799999, "9999-12-31T23:59:59.999Z"},
      Case{253402300800000, "10000-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(iso_time(c.ms), c.text);
  }
}

// The whole int64 range must convert without overflow.
TEST(UtilTime, IsoTimeOfTheExtremes) {
  EXPECT_EQ(iso_time(INT64_MAX), "292278994-08-17T07:12:55.807Z");
  EXPECT_EQ(iso_time(INT64_MIN), "-292275055-05-16T16:47:04.192Z");
}

TEST(UtilNumbers, UnsignedDecimalWithAnOptionalPlus) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // Only digits are accepted, with at most one leading plus; leading zeros are allowed. Anything
  // above max is rejected, and this includes values past UINT64_MAX that would wrap.
  const std::array cases{
      Case{"0", UINT64_MAX, 0},
      Case{"+8080", UINT64_MAX, 8080},
      Case{"008080", UINT64_MAX, 8080},
      Case{"18446744073709551615", UINT64_MAX, UINT64_MAX},
      Case{"18446744073709551616", UINT64_MAX, std::nullopt},
      Case{"99999999999999999999", UINT64_MAX, std::nullopt},
      Case{"65535", 65535, 65535},
      Case{"65536", 65535, std::nullopt},
      Case{"", UINT64_MAX, std::nullopt},
      Case{"+", UINT64_MAX, std::nullopt},
      Case{"++1", UINT64_MAX, std::nullopt},
      Case{"-1", UINT64_MAX, std::nullopt},
      Case{" 1", UINT64_MAX, std::nullopt},
      Case{"1 ", UINT64_MAX, std::nullopt},
      Case{"0x10", UINT64_MAX, std::nullopt},
      Case{"1.0", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_unsigned(c.text, c.max), c.value);
  }
}

TEST(UtilNumbers, DecimalNumbersWithoutWordsOrHex) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // A sign, a bare leading or trailing dot and an exponent are accepted. Words, hex, trailing
  // spaces and values that overflow a double are rejected.
  const std::array cases{
      Case{"1700000000000", 1700000000000.0},
      Case{"+12.5", 12.5},
      Case{"-12.5", -12.5},
      Case{".5", 0.5},
      Case{"5.", 5.0},
      Case{"1.7e12", 1.7e12},
      Case{"1E+3", 1000.0},
      Case{"", std::nullopt},
      Case{".", std::nullopt},
      Case{"-", std::nullopt},
      Case{"1e", std::nullopt},
      Case{"e3", std::nullopt},
      Case{"inf", std::nullopt},
      Case{"NaN", std::nullopt},
      Case{"0x10", std::nullopt},
      Case{"1 ", std::nullopt},
      Case{"1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal(c.text), c.value);
  }
}

TEST(UtilText, LowercaseHex) {
  struct Case {
    const char* text;
    bool lower_hex;
  };
  // Empty text counts as lower-case hex, and any upper-case digit fails.
  const std::array cases{
      Case{"0123456789abcdef", true},
      Case{"", true},
      Case{"ABCDEF", false},
      Case{"0a1B", false},
      Case{"g", false},
      Case{"12 34", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_lower_hex(c.text), c.lower_hex);
  }
}

TEST(UtilText, PercentDecodesOnlyWholeEscapes) {
  struct Case {
    const char* text;
    std::string decoded;
  };
  // Only "%" followed by two hex digits of either case is decoded; a partial or non-hex escape
  // stays literal. In "%%41" the first "%" stays and the second decodes to "A", and "%00" gives a
  // NUL byte.
  const std::array cases{
      Case{"phone%2D1", "phone-1"},
      Case{"%41%62", "Ab"},
      Case{"%e2%82%ac", "\xe2\x82\xac"},
      Case{"%00", std::string(1, '\0')},
      Case{"100%", "100%"},
      Case{"%4", "%4"},
      Case{"%zz", "%zz"},
      Case{"%%41", "%A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text), c.decoded);
  }
}

TEST(UtilText, SplitKeepsEmptyParts) {
  struct Case {
    const char* text;
    std::vector<std::string_view> parts;
  };
  // n separators always give n + 1 parts, so empty text gives one empty part.
  const std::array cases{
      Case{"a/b/c", {"a", "b", "c"}},    Case{"abc", {"abc"}}, Case{"", {""}}, Case{"/", {"", ""}},
      Case{"a//b/", {"a", "", "b", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split(c.text, '/'), c.parts);
  }
}

TEST(UtilBufferPool, KeepsWhatRecentUseNeedsAndFreesTheRestOnceIdle) {
  using namespace std::chrono_literals;
  // Times are passed in explicitly, so the test never depends on the real clock.
  const BufferPool::Clock::time_point start{};
  // The caps are 1 MiB in total and 8 buffers, and the idle limit is 10 s.
  BufferPool pool(1 << 20, 8, 10s);
  std::vector<const std::uint8_t*> given;
  for (int i = 0; i < 3; ++i) {
    Bytes buffer(4096);
    given.push_back(buffer.data());
    pool.give_back(std::move(buffer), start);
  }
  // One upload at a time for longer than the idle limit: the same buffer, the last given back,
  // goes round, and the two others are freed.
  for (int second = 1; second <= 12; ++second) {
    Bytes buffer = pool.take(start + std::chrono::seconds(second));
    ASSERT_EQ(buffer.size(), 4096u);
    EXPECT_EQ(buffer.data(), given.back());
    pool.give_back(std::move(buffer), start + std::chrono::seconds(second));
  }
  const auto later = start + 12s;
  EXPECT_EQ(pool.take(later).data(), given.back());
  // The two other buffers went unused for more than 10 s, so only one is left.
  EXPECT_TRUE(pool.take(later).empty());
  // A quiet pool frees what it kept once it is next used.
  pool.give_back(Bytes(4096), later);
  // Giving the buffer back at 12 s and taking at 23 s leaves 11 s without use, more than the 10 s
  // limit, so the pool gives nothing.
  EXPECT_TRUE(pool.take(later + 11s).empty());
}

TEST(UtilBufferPool, GivesTheLargestAndDropsTheSmallestOverItsLimits) {
  using namespace std::chrono_literals;
  const BufferPool::Clock::time_point now{};
  struct Case {
    const char* what;
    std::size_t max_bytes;
    std::size_t max_count;
    std::vector<std::size_t> given;  // capacities, in the order given back
    std::vector<std::size_t> taken;  // capacities of what take() gives, until it gives nothing
  };
  // take gives the largest buffer first, and the caps drop the smallest. In "byte cap", 100 + 300
  // + 200 = 600 is over 500, so 100 is dropped. In the last case, 300 alone is over 250 and is
  // never kept.
  const std::array cases{
      Case{"largest first", 1 << 20, 8, {100, 300, 200}, {300, 200, 100}},
      Case{"count cap", 1 << 20, 2, {100, 300, 200}, {300, 200}},
      Case{"byte cap", 500, 8, {100, 300, 200}, {300, 200}},
      Case{"one too large for the cap", 250, 8, {300, 200}, {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BufferPool pool(c.max_bytes, c.max_count, 10s);
    for (const auto capacity : c.given) {
      Bytes buffer;
      buffer.reserve(capacity);
      pool.give_back(std::move(buffer), now);
    }
    std::vector<std::size_t> taken;
    for (Bytes buffer = pool.take(now); !buffer.empty(); buffer = pool.take(now)) {
      // Buffers come out of the pool sized to their full capacity.
      EXPECT_EQ(buffer.size(), buffer.capacity());
      taken.push_back(buffer.capacity());
    }
    EXPECT_EQ(taken, c.taken);
  }
}

}  // namespace
}  // namespace ruskel::util
