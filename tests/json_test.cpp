/*
 * Tests the core JSON layer: parse with its error codes and located messages, exact integer reads
 * through as_u64 and as_i64, compact and pretty writing of insertion-ordered values, the is_utf8
 * check, and the within_limits size and depth gate run before parsing. A parse error carries an
 * Errc code and a message naming line and column. One test checks the message leaves out the input
 * text. Writing never throws on bad UTF-8 and puts U+FFFD in its place.
 */
#include "core/json.h"

#include <array>

#include <gtest/gtest.h>

namespace ruskel::json {
namespace {

TEST(JsonParse, AcceptsOneValueAndRejectsTheRest) {
  struct Case {
    std::string text;
    Errc error;  // Errc{} when the text parses
    const char* says;
  };
  // Input that ends too soon, whitespace-only included, gives unexpected_eof; anything else
  // malformed gives invalid_data. Columns count from 1 on the current line and point at the
  // offending character: in [1,] the closing bracket is column 4. Empty input reports column 0. A
  // duplicate key is reported at the closing quote of its second use, column 10 in the first
  // duplicate row. Leading zeros, overflowing numbers, single quotes, lone surrogate escapes, NUL
  // bytes and raw newlines in strings are all rejected.
  const std::array cases{
      Case{" {\"a\": [1, {\"b\": null}], \"c\": \"é\"} \n", Errc{}, ""},
      Case{R"([{"k":1},{"k":2}])", Errc{}, ""},  // one key in two objects
      Case{"", Errc::unexpected_eof, "at line 1, column 0"},
      Case{" \t\r\n", Errc::unexpected_eof, ""},
      Case{"{", Errc::unexpected_eof, ""},
      Case{R"({"a":1)", Errc::unexpected_eof, ""},
      Case{R"(["abc)", Errc::unexpected_eof, ""},
      Case{"[tru", Errc::unexpected_eof, ""},
      Case{"[1,", Errc::unexpected_eof, ""},
      Case{"-", Errc::unexpected_eof, ""},
      Case{"[1,]", Errc::invalid_data, "at line 1, column 4"},
      Case{"[1, x]", Errc::invalid_data, "at line 1, column 5"},
      Case{"{} x", Errc::invalid_data, "at line 1, column 4"},
      Case{"{}{}", Errc::invalid_data, ""},
      Case{"01", Errc::invalid_data, ""},
      Case{"1e400", Errc::invalid_data, ""},
      Case{"'a'", Errc::invalid_data, ""},
      Case{R"({"a":1,"a":1})", Errc::invalid_data, "duplicate key `a` at line 1, column 10"},
      Case{"{\"o\":{\"k\":1,\n\"k\":2}}", Errc::invalid_data,
           "duplicate key `k` at line 2, column 3"},
      Case{"\"\xff\"", Errc::invalid_data, ""},
      Case{"\"\xc0\xaf\"", Errc::invalid_data, ""},
      Case{R"("\ud800")", Errc::invalid_data, ""},
      Case{std::string("[1,\0]", 5), Errc::invalid_data, ""},
      Case{"\"a\nb\"", Errc::invalid_data, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse(c.text);
    if (c.error == Errc{}) {
      EXPECT_TRUE(parsed) << parsed.error().text();
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code, c.error);
    // find with an empty string returns 0, so rows with no expected text check only the code.
    EXPECT_NE(parsed.error().message.find(c.says), std::string::npos) << parsed.error().message;
  }
}

TEST(JsonParse, ErrorsDoNotRepeatTheText) {
  // The quoted value appears only in the input; the check is that the error message does not copy
  // it.
  const auto parsed = parse(R"({"secret": "c2VjcmV0LWtleQ"x})");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message.find("c2VjcmV0"), std::string::npos) << parsed.error().message;
}

TEST(JsonParse, DeepNestingIsNoCrash) {
  // A hundred thousand nested arrays must parse without crashing, and the same depth left unclosed
  // reports unexpected_eof.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto parsed = parse(deep);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parse(std::string(100000, '[')).error().code, Errc::unexpected_eof);
}

TEST(JsonIntegers, AreReadExactly) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  // as_u64 accepts only non-negative integer tokens up to 2^64-1, and as_i64 only integers in the
  // signed 64-bit range. 1.0 and 1e0 read as neither, so the token must be written as an integer,
  // whatever its value.
  const std::array cases{
      Case{"0", 0u, 0},
      Case{"18446744073709551615", 18446744073709551615u, std::nullopt},
      Case{"18446744073709551616", std::nullopt, std::nullopt},
      Case{"9223372036854775807", 9223372036854775807u, 9223372036854775807},
      Case{"9223372036854775808", 9223372036854775808u, std::nullopt},
      Case{"-1", std::nullopt, -1},
      Case{"-9223372036854775808", std::nullopt, INT64_MIN},
      Case{"-9223372036854775809", std::nullopt, std::nullopt},
      Case{"1.0", std::nullopt, std::nullopt},
      Case{"1e0", std::nullopt, std::nullopt},
      Case{"\"1\"", std::nullopt, std::nullopt},
      Case{"true", std::nullopt, std::nullopt},
      Case{"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(as_u64(*parsed), c.u64);
    EXPECT_EQ(as_i64(*parsed), c.i64);
  }
}

TEST(JsonWrite, PrettyAndCompactLayouts) {
  // Ordered keeps keys in insertion order, so z precedes a in both layouts. Pretty output indents
  // two spaces per level and writes empty containers as [] or {} on one line.
  Ordered value = Ordered::object();
  value["z"] = 1;
  value["a"] = Ordered::array();
  value["m"] = Ordered::object();
  value["list"] = {-1, "two", nullptr, true};
  EXPECT_EQ(compact(value), R"({"z":1,"a":[],"m":{},"list":[-1,"two",null,true]})");
  EXPECT_EQ(pretty(value),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [],\n"
            "  \"m\": {},\n"
            "  \"list\": [\n"
            "    -1,\n"
            "    \"two\",\n"
            "    null,\n"
            "    true\n"
            "  ]\n"
            "}");
  EXPECT_EQ(pretty(Ordered::array()), "[]");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Only the quote, the backslash and control bytes below 0x20 are escaped; DEL, slash and
  // non-ASCII text pass through unchanged. An invalid byte, or a sequence cut short at the end,
  // becomes one U+FFFD.
  const std::array cases{
      Case{"é ü 日本 😀 / \x7f", "\"é ü 日本 😀 / \x7f\""},
      Case{"\" \\ \n \r \t \b \f \x01 \x1f", R"("\" \\ \n \r \t \b \f \u0001 \u001f")"},
      Case{"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},  // U+FFFD, never a throw
      Case{"cut \xe6\x97", "\"cut \xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(compact(Ordered(c.text)), c.written);
    EXPECT_EQ(pretty(Ordered(c.text)), c.written);
  }
}

TEST(JsonUtf8, TellsValidFromInvalid) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::array cases{
      Case{"", true},
      Case{"plain", true},
      Case{"\xc3\xa9", true},           // é
      Case{"\xef\xbf\xbd", true},       // U+FFFD
      Case{"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      Case{"\xf0\x9f\x98\x80", true},   // emoji
      Case{"\xc3", false},              // cut short
      Case{"\xc0\xaf", false},          // overlong
      Case{"\xe0\x80\xaf", false},      // overlong
      Case{"\xed\xa0\x80", false},      // surrogate
      Case{"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      Case{"\xff", false},
      Case{"a\x80", false},         // lone continuation
      Case{"\xe6\x97\x41", false},  // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_utf8(c.text), c.valid);
  }
}

TEST(JsonLimits, MeasureSizeAndNestingWithoutParsing) {
  struct Case {
    std::string text;
    bool within;  // limits of 32 bytes and depth 2
  };
  // Only bytes are scanned. The size limit is inclusive, so 32 bytes pass and 33 fail. Depth
  // counts open brackets and braces outside strings, so a limit of 2 allows an array in an object
  // but not a third level.
  const std::array cases{
      Case{R"({"a":[1,2]})", true},
      Case{R"({"a":[[1]]})", false},
      Case{R"({"a":"[[[[{{{{"})", true},      // brackets inside a text do not nest
      Case{R"({"a":"\"[[[","b":[]})", true},  // nor after an escaped quote
      Case{std::string(33, ' '), false},
      Case{std::string(32, ' '), true},
      Case{"]]]]{[", true},  // malformed, left to the parser
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(within_limits(c.text, 32, 2), c.within);
  }
}

}  // namespace
}  // namespace ruskel::json
