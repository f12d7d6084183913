/*
 * Tests the store's record files in a fresh temporary directory: config.json, pairings.json,
 * recent.json, the append-only completed.jsonl, and a partial transfer's meta.json. Each test
 * either saves records through a save or append function or writes raw text with the fixture's
 * write helper. It then reads them back with the matching loader and checks the structs, the exact
 * text, the file mode, or the error code and message. The config, pairing, completed and
 * partial-meta loaders treat a missing file as success holding nothing. Saves that meet a
 * non-UTF-8 string fail with Errc::other and leave the existing file as it was.
 */
#include "core/store/records.h"

#include <sys/stat.h>

#include <array>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ruskel::store {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  // Binary mode keeps carriage returns and every other byte as stored, so exact-text comparisons
  // see the file unaltered.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // A failed stat records a non-fatal failure and the zero-initialised st then yields mode 0,
  // which no expected mode matches.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps only the permission bits plus setuid, setgid and sticky, so the result compares
  // directly with values such as 0600.
  return st.st_mode & 07777;
}

// Each test gets its own empty directory in dir_, which is passed as the data directory to every
// save and load function.
class Records : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) const {
    // The unnamed stream truncates the file, writes the text and closes at the end of the
    // statement, so the file is complete before the next load reads it.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // Full path of a file inside the test directory, for reading back or checking its mode.
  fs::path path(const std::string& name) const { return dir_ / name; }

  testing::TempDir dir_;
};

// Fields are in the order the saved JSON shows them: companionId, displayName, folder, paused,
// openAtLogin, onboarded, lastPort. The display name holds a non-ASCII apostrophe, which must pass
// through unescaped as UTF-8.
Config sample_config() {
  return Config{"3f2b8c1e-7a4d-4e9b-9c2a-5d6e7f8a9b0c",
                "Ana’s MacBook",
                "/home/ana/Documents/Ruskel",
                false,
                true,
                true,
                std::nullopt};
}

// Size is the largest 64-bit unsigned value and totalChunks is well past 32 bits, so the round
// trip checks that wide integers are written and read without loss.
CompletedTransfer sample_completed(std::string transfer_id) {
  return CompletedTransfer{"phone-0001",
                           std::move(transfer_id),
                           "Scan 2026-12-16.pdf",
                           "/home/ana/Documents/Ruskel",
                           std::string(64, 'a'),
                           18446744073709551615u,
                           8388608,
                           2199023255552u,
                           "2026-12-16T09:30:00.123Z"};
}

// Saved text has one key per line in struct order, two-space indentation and no line feed after
// the closing brace. An absent last_port is written as null.
TEST_F(Records, ConfigIsWrittenPrettyWithAllSevenKeysAndReadsBack) {
  Config config = sample_config();
  ASSERT_TRUE(save_config(dir_.path(), config));
  EXPECT_EQ(read_text(path("config.json")),
            "{\n"
            "  \"companionId\": \"3f2b8c1e-7a4d-4e9b-9c2a-5d6e7f8a9b0c\",\n"
            "  \"displayName\": \"Ana’s MacBook\",\n"
            "  \"folder\": \"/home/ana/Documents/Ruskel\",\n"
            "  \"paused\": false,\n"
            "  \"openAtLogin\": true,\n"
            "  \"onboarded\": true,\n"
            "  \"lastPort\": null\n"
            "}");
  // The file is created readable and writable by its owner only.
  EXPECT_EQ(mode_of(path("config.json")), 0600u);
  auto loaded = load_config(dir_.path());
  // The result holds an optional: the outer check is for a read error, the inner one for the file
  // being present.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, config);

  config.last_port = 65535;
  config.display_name = "quote \" backslash \\ tab \t bell \x07";
  ASSERT_TRUE(save_config(dir_.path(), config));
  EXPECT_NE(read_text(path("config.json"))
                .find(R"("displayName": "quote \" backslash \\ tab \t bell \u0007")"),
            std::string::npos);
  // lastPort stays the last key, and the closing brace follows it on the next line with no
  // trailing line feed.
  EXPECT_NE(read_text(path("config.json")).find("\"lastPort\": 65535\n}"), std::string::npos);
  loaded = load_config(dir_.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, config);
}

TEST_F(Records, MissingConfigIsNoConfig) {
  const auto loaded = load_config(dir_.path());
  // A missing config.json is not an error: the load succeeds with an empty optional.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(Records, ConfigReadingRules) {
  // The three required keys, spliced into each case so that only the part under test varies.
  constexpr const char* kRequired = R"("companionId":"id","displayName":"Desk","folder":"/f")";
  struct Case {
    std::string text;
    Errc error;        // Errc{} when the read succeeds
    const char* says;  // a part of the error message
  };
  const std::string req = kRequired;
  // Accepted: whitespace around the object, unknown keys with nested values, and lastPort as null
  // or an integer up to 65535. Rejected: lastPort out of range, negative, a float or a string;
  // paused as null; a duplicate or mistyped key; trailing content; a non-object top level; bad
  // UTF-8. Empty or cut-off text gives unexpected_eof, not invalid_data.
  const std::array cases{
      Case{"{" + req + "}", Errc{}, ""},
      Case{" \n\t{" + req + ",\"paused\":true,\"extra\":[1,{\"x\":null}]} \r\n", Errc{}, ""},
      Case{"{" + req + ",\"lastPort\":65535}", Errc{}, ""},
      Case{"{" + req + ",\"lastPort\":null}", Errc{}, ""},
      Case{R"({"displayName":"Desk","folder":"/f"})", Errc::invalid_data,
           "missing field `companionId`"},
      Case{"{" + req + ",\"lastPort\":70000}", Errc::invalid_data,
           "invalid value: integer `70000`, expected u16"},
      Case{"{" + req + ",\"lastPort\":-1}", Errc::invalid_data, "expected u16"},
      Case{"{" + req + ",\"lastPort\":80.0}", Errc::invalid_data, "invalid type: floating point"},
      Case{"{" + req + ",\"lastPort\":\"80\"}", Errc::invalid_data, "invalid type: string"},
      Case{"{" + req + ",\"paused\":null}", Errc::invalid_data, "expected a boolean"},
      Case{"{" + req + ",\"displayName\":\"Other\"}", Errc::invalid_data,
           "duplicate key `displayName`"},
      Case{R"({"companionId":7,"displayName":"Desk","folder":"/f"})", Errc::invalid_data,
           "invalid type: integer `7`, expected a string"},
      Case{"{" + req + "} {}", Errc::invalid_data, "at line 1"},
      Case{"{" + req + "}x", Errc::invalid_data, "at line 1"},
      Case{R"("a config")", Errc::invalid_data, "invalid type: string, expected struct Config"},
      Case{"[]", Errc::invalid_data, "invalid type: sequence, expected struct Config"},
      Case{"", Errc::unexpected_eof, "at line 1, column 0"},
      Case{" \n ", Errc::unexpected_eof, "at line 2"},
      Case{"{" + req, Errc::unexpected_eof, "at line 1"},
      Case{"{\"companionId\":\"i", Errc::unexpected_eof, "at line 1"},
      Case{"{\"companionId\":\"\xff\"}", Errc::invalid_data, "at line 1"},
  };
  for (const auto& c : cases) {
    // Each failure report names the input text that caused it.
    SCOPED_TRACE(c.text);
    write("config.json", c.text);
    const auto loaded = load_config(dir_.path());
    if (c.error == Errc{}) {
      // The streamed message is evaluated only when the assertion fails, so error() is only read
      // from a failed result.
      ASSERT_TRUE(loaded) << loaded.error().text();
      ASSERT_TRUE(*loaded);
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, c.error);
    // Only a fragment of the message is required, so wording around it, such as the position
    // suffix, may vary.
    EXPECT_NE(loaded.error().message.find(c.says), std::string::npos) << loaded.error().message;
  }
}

TEST_F(Records, ConfigDefaultsAndLastPort) {
  // Keys in another order still load, and all four optional keys fall back to false, false, false
  // and no port.
  write("config.json", R"({"folder":"/f","companionId":"id","displayName":"Desk"})");
  auto loaded = load_config(dir_.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, (Config{"id", "Desk", "/f", false, false, false, std::nullopt}));

  write("config.json",
        R"({"companionId":"id","displayName":"Desk","folder":"/f","lastPort":0,"onboarded":true})");
  loaded = load_config(dir_.path());
  ASSERT_TRUE(loaded && *loaded);
  // An explicit port 0 is kept as a present value, not turned into an absent one.
  EXPECT_EQ((*loaded)->last_port, std::optional<std::uint16_t>(0));
  EXPECT_TRUE((*loaded)->onboarded);
}

TEST_F(Records, ErrorsNameLineAndColumn) {
  write("config.json",
        "{\n"
        "  \"companionId\": \"id\",\n"
        "  \"displayName\": \"Desk\",\n"
        "  \"folder\": \"/f\",\n"
        "  \"lastPort\": true\n"
        "}");
  auto loaded = load_config(dir_.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message,
            "invalid type: boolean `true`, expected u16 at line 5, column 18");

  write("config.json", "{\n  \"companionId\": \"id\",\n  \"folder\": \"/f\"\n}");
  loaded = load_config(dir_.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "missing field `displayName` at line 4, column 1");

  write("config.json", "{\n  \"folder\": \"/f\",\n  \"folder\": \"/g\"\n}");
  loaded = load_config(dir_.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "duplicate key `folder` at line 3, column 10");
}

TEST_F(Records, ConfigWithFolderThatIsNotUtf8IsNotSaved) {
  // A valid file is saved first, so that the failing save below has something to leave alone.
  ASSERT_TRUE(save_config(dir_.path(), sample_config()));
  const std::string before = read_text(path("config.json"));

  Config config = sample_config();
  config.folder = "/home/ana/\xff\xfe";
  const auto saved = save_config(dir_.path(), config);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, Errc::other);
  EXPECT_EQ(read_text(path("config.json")), before);
  // Exactly one entry remains in the directory, so the failed save also left no temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(Records, PairingsTextAndReading) {
  // The first pairing has a negative pairedAtMs and no lastSeenAtMs; the second has the largest
  // signed 64-bit lastSeenAtMs and is revoked.
  const std::vector<PairingMeta> pairings{
      {"phone-0001", "Pixel 8", "android", -5, std::nullopt, false},
      {"phone-0002", "iPhone", "ios", 1700000000000, 9223372036854775807, true},
  };
  // An empty list is written as [] with no inner line breaks.
  EXPECT_EQ(pairings_json({}), "[]");
  EXPECT_EQ(pairings_json(pairings),
            "[\n"
            "  {\n"
            "    \"phoneId\": \"phone-0001\",\n"
            "    \"phoneName\": \"Pixel 8\",\n"
            "    \"platform\": \"android\",\n"
            "    \"pairedAtMs\": -5,\n"
            "    \"lastSeenAtMs\": null,\n"
            "    \"revoked\": false\n"
            "  },\n"
            "  {\n"
            "    \"phoneId\": \"phone-0002\",\n"
            "    \"phoneName\": \"iPhone\",\n"
            "    \"platform\": \"ios\",\n"
            "    \"pairedAtMs\": 1700000000000,\n"
            "    \"lastSeenAtMs\": 9223372036854775807,\n"
            "    \"revoked\": true\n"
            "  }\n"
            "]");
  write("pairings.json", pairings_json(pairings));
  auto loaded = load_pairings(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, pairings);

  // Unknown keys inside an element are ignored; a missing or null lastSeenAtMs reads as absent and
  // a missing revoked as false.
  write("pairings.json",
        R"([{"phoneId":"p","phoneName":"n","platform":"web","pairedAtMs":1,"x":{}},)"
        R"( {"phoneId":"q","phoneName":"m","platform":"ios","pairedAtMs":2,"lastSeenAtMs":null}])");
  loaded = load_pairings(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, (std::vector<PairingMeta>{{"p", "n", "web", 1, std::nullopt, false},
                                               {"q", "m", "ios", 2, std::nullopt, false}}));

  write("pairings.json", "[]");
  loaded = load_pairings(dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());

  // With the file gone the load still succeeds, with no pairings.
  fs::remove(path("pairings.json"));
  loaded = load_pairings(dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

TEST_F(Records, PairingsRejectBadElements) {
  struct Case {
    const char* text;
    const char* says;
  };
  // Each case fails the whole load with invalid_data. 9223372036854775808 is one past the largest
  // i64; 1e3 is a float even though its value is whole; a non-object element or an object at the
  // top level is the wrong type.
  const std::array cases{
      Case{R"([{"phoneId":"p","phoneName":"n","platform":"web","pairedAtMs":9223372036854775808}])",
           "invalid value: integer `9223372036854775808`, expected i64"},
      Case{R"([{"phoneId":"p","phoneName":"n","platform":"web","pairedAtMs":1e3}])",
           "invalid type: floating point"},
      Case{R"([{"phoneId":"p","phoneName":"n","pairedAtMs":1}])", "missing field `platform`"},
      Case{R"([{"phoneId":"p","phoneName":"n","platform":"web","pairedAtMs":1,"revoked":0}])",
           "expected a boolean"},
      Case{R"([{"phoneId":"p","phoneName":"n","platform":"web","pairedAtMs":1}, 3])",
           "invalid type: integer `3`, expected struct PairingMeta at line 1, column"},
      Case{R"({"phoneId":"p"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("pairings.json", c.text);
    const auto loaded = load_pairings(dir_.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, Errc::invalid_data);
    EXPECT_NE(loaded.error().message.find(c.says), std::string::npos) << loaded.error().message;
  }
}

TEST_F(Records, RecentFilesRoundTrip) {
  // An empty list is still saved as a file holding [].
  ASSERT_TRUE(save_recent(dir_.path(), {}));
  EXPECT_EQ(read_text(path("recent.json")), "[]");

  // The first size is the largest 64-bit unsigned value and the second savedAtMs is negative, both
  // of which must survive the round trip; the names carry non-ASCII letters.
  const std::vector<RecentFile> recent{
      {"Ré sumé.pdf", "/docs/Ré sumé.pdf", 18446744073709551615u, 1700000000123, "Pixel",
       "transfer-01"},
      {"b.pdf", "/docs/b.pdf", 0, -1, "iPhone", "transfer-02"},
  };
  ASSERT_TRUE(save_recent(dir_.path(), recent));
  EXPECT_EQ(mode_of(path("recent.json")), 0600u);
  EXPECT_EQ(read_text(path("recent.json")),
            "[\n"
            "  {\n"
            "    \"name\": \"Ré sumé.pdf\",\n"
            "    \"path\": \"/docs/Ré sumé.pdf\",\n"
            "    \"size\": 18446744073709551615,\n"
            "    \"savedAtMs\": 1700000000123,\n"
            "    \"phoneName\": \"Pixel\",\n"
            "    \"transferId\": \"transfer-01\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"b.pdf\",\n"
            "    \"path\": \"/docs/b.pdf\",\n"
            "    \"size\": 0,\n"
            "    \"savedAtMs\": -1,\n"
            "    \"phoneName\": \"iPhone\",\n"
            "    \"transferId\": \"transfer-02\"\n"
            "  }\n"
            "]");
  const auto loaded = load_recent(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, recent);

  auto bad = recent;
  // One invalid UTF-8 path makes the whole save fail with Errc::other.
  bad[1].path = "/docs/\xc3";
  const auto saved = save_recent(dir_.path(), bad);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, Errc::other);
}

TEST_F(Records, RecentFilesFailWholeOnAnyBadElement) {
  // Each text holds one fault: a missing size, a size one past the largest u64, a negative size,
  // an object instead of a list, or an unclosed list. None yields a partial list.
  const std::array cases{
      // the second element lacks size
      R"([{"name":"a","path":"/a","size":1,"savedAtMs":1,"phoneName":"p","transferId":"t"},)"
      R"( {"name":"b","path":"/b","savedAtMs":1,"phoneName":"p","transferId":"t"}])",
      R"([{"name":"a","path":"/a","size":18446744073709551616,"savedAtMs":1,"phoneName":"p","transferId":"t"}])",
      R"([{"name":"a","path":"/a","size":-1,"savedAtMs":1,"phoneName":"p","transferId":"t"}])",
      R"({"name":"a","path":"/a","size":1,"savedAtMs":1,"phoneName":"p","transferId":"t"})",
      "[",
  };
  for (const auto* text : cases) {
    SCOPED_TRACE(text);
    write("recent.json", text);
    EXPECT_FALSE(load_recent(dir_.path()));
  }
}

TEST_F(Records, CompletedLinesAreAppendedCompactAndReadBack) {
  // Each append adds one compact JSON line, with keys in struct order, ended by a line feed.
  ASSERT_TRUE(append_completed(dir_.path(), sample_completed("transfer-01")));
  ASSERT_TRUE(append_completed(dir_.path(), sample_completed("transfer-02")));

  const std::string line =
      R"({"phoneId":"phone-0001","transferId":"transfer-0N","savedAs":"Scan 2026-12-16.pdf",)"
      R"("folder":"/home/ana/Documents/Ruskel","sha256":")" +
      std::string(64, 'a') +
      R"(","size":18446744073709551615,"chunkSize":8388608,"totalChunks":2199023255552,)"
      R"("savedAt":"2026-12-16T09:30:00.123Z"})";
  // The placeholder 0N in the expected line becomes 01 and 02 for the two records.
  std::string first = line, second = line;
  first.replace(first.find("0N"), 2, "01");
  second.replace(second.find("0N"), 2, "02");
  EXPECT_EQ(read_text(path("completed.jsonl")), first + "\n" + second + "\n");
  // The log file is created readable and writable by its owner only, like the other record files.
  EXPECT_EQ(mode_of(path("completed.jsonl")), 0600u);

  const auto loaded = load_completed(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded,
            (std::vector{sample_completed("transfer-01"), sample_completed("transfer-02")}));

  auto bad = sample_completed("transfer-03");
  // A non-UTF-8 folder makes the append fail with Errc::other and leaves the file byte for byte as
  // it was.
  bad.folder = "/\x80";
  const auto appended = append_completed(dir_.path(), bad);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().code, Errc::other);
  EXPECT_EQ(read_text(path("completed.jsonl")), first + "\n" + second + "\n");
}

TEST_F(Records, CompletedLogSkipsDamagedLinesWithOneWarningEach) {
  ASSERT_TRUE(append_completed(dir_.path(), sample_completed("transfer-01")));
  const std::string valid = read_text(path("completed.jsonl"));  // ends in a line feed
  // A complete record without its final line feed, given another id, so that it can stand as an
  // unterminated last line.
  std::string damaged = valid.substr(0, valid.size() - 1);
  damaged.replace(damaged.find("transfer-01"), 11, "transfer-02");
  // A record whose keys are preceded by a 20000-byte filler key; substr drops the record's opening
  // brace and its line feed. It is longer than a single read buffer but still within the line
  // limit, so it loads.
  const std::string too_long = R"({"filler":")" + std::string(20000, 'x') + "\"," +
                               valid.substr(1, valid.size() - 2);  // spans read buffers
  // The lines are: a valid record, an empty line, a blank line of spaces and a tab, plain words,
  // an object with invalid UTF-8 ended by CR LF, the padded record ended by CR LF, and the
  // unterminated record.
  write("completed.jsonl", valid + "\n   \t\nplain words\n{\"phoneId\":\"\xff\xfe\"}\r\n" +
                               too_long + "\r\n" + damaged);  // no final line feed

  // Created before the load, so it collects the warnings the load logs.
  const testing::LogCapture log;
  const auto loaded = load_completed(dir_.path());

  ASSERT_TRUE(loaded) << loaded.error().text();
  // Three records come back: the valid line, the padded one and the unterminated last one; a
  // trailing carriage return does not spoil a line.
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0], sample_completed("transfer-01"));
  EXPECT_EQ((*loaded)[1], sample_completed("transfer-01"));
  EXPECT_EQ((*loaded)[2], sample_completed("transfer-02"));
  // Only the plain words and the invalid UTF-8 line warn; empty and blank lines are passed over
  // without a warning.
  EXPECT_EQ(log.messages("ruskel_core::store", spdlog::level::warn),
            (std::vector<std::string>(2, "skipping unreadable line in completed.jsonl")));
}

// A line longer than any record is damage whatever it holds (here a record padded with an unknown
// key): it is skipped with one warning, and the records around it load.
TEST_F(Records, CompletedLogSkipsLinesLongerThanAnyRecord) {
  const std::string first = *completed_json(sample_completed("transfer-01"));
  const std::string last = *completed_json(sample_completed("transfer-02"));
  // Builds a record of exactly the given byte count by putting a filler key first. The argument
  // must exceed the head and tail lengths, or the unsigned subtraction wraps.
  const auto padded = [](std::size_t bytes) {
    const std::string record = *completed_json(sample_completed("transfer-03"));
    const std::string head = R"({"filler":")";
    const std::string tail = "\"," + record.substr(1);
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  };
  const std::string around = first + "\n";
  struct Case {
    const char* what;
    std::string text;
    bool long_one_loads;
  };
  // At exactly kMaxCompletedLineBytes the line loads, even with a carriage return after it, so the
  // CR is not counted. One byte more, or 4 MiB (4 << 20) in the middle or unterminated at the end,
  // is skipped.
  const std::array cases{
      Case{"as long as a record may be", around + padded(kMaxCompletedLineBytes) + "\n" + last,
           true},
      Case{"as long as a record may be, with a carriage return",
           around + padded(kMaxCompletedLineBytes) + "\r\n" + last, true},
      Case{"one byte longer", around + padded(kMaxCompletedLineBytes + 1) + "\n" + last, false},
      Case{"four MiB", around + padded(4 << 20) + "\r\n" + last, false},
      Case{"four MiB at the end, without line feed", around + last + "\n" + padded(4 << 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("completed.jsonl", c.text);
    const testing::LogCapture log;
    const auto loaded = load_completed(dir_.path());
    ASSERT_TRUE(loaded) << loaded.error().text();
    std::vector<std::string> ids;
    for (const auto& record : *loaded) {
      ids.push_back(record.transfer_id);
    }
    std::vector<std::string> expected{"transfer-01", "transfer-02"};
    if (c.long_one_loads) {
      // A loaded long record appears between the two short ones, in file order.
      expected.insert(expected.begin() + 1, "transfer-03");
    }
    EXPECT_EQ(ids, expected);
    // A skipped line logs exactly one warning, and a file that loads whole logs none.
    EXPECT_EQ(log.messages("ruskel_core::store", spdlog::level::warn).size(),
              c.long_one_loads ? 0u : 1u);
  }
}

TEST_F(Records, AppendAfterATornLineStartsOnANewLine) {
  ASSERT_TRUE(append_completed(dir_.path(), sample_completed("transfer-01")));
  const std::string valid = read_text(path("completed.jsonl"));
  // A full disk cut the next append short: a fragment without line feed.
  write("completed.jsonl", valid + valid.substr(0, 20));
  // The append puts a line feed after the fragment before its record, so the fragment becomes a
  // separate damaged line that the load skips.
  ASSERT_TRUE(append_completed(dir_.path(), sample_completed("transfer-02")));

  const auto loaded = load_completed(dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded,
            (std::vector{sample_completed("transfer-01"), sample_completed("transfer-02")}));
  // What was there stays as it was.
  EXPECT_TRUE(read_text(path("completed.jsonl")).starts_with(valid + valid.substr(0, 20) + "\n"));
}

TEST_F(Records, CompletedLogMissingOrUnreadable) {
  // No completed.jsonl yet is success with an empty list.
  auto loaded = load_completed(dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());

  // A directory in the file's place makes reading fail, and that failure is reported rather than
  // treated as an empty log.
  fs::create_directory(path("completed.jsonl"));
  loaded = load_completed(dir_.path());
  ASSERT_FALSE(loaded);
  // The error code compares equal to the std::errc condition, so the system error from the read is
  // passed through.
  EXPECT_EQ(loaded.error().code, std::errc::is_a_directory);
}

TEST_F(Records, PartialMetaLeavesOutAbsentOptionalsAndReadsBack) {
  // Page count and creation time are left unset, which must leave their keys out of the text
  // altogether rather than write null.
  PartialMeta meta{
      "phone-0001",
      {"transfer-01", "Scan.pdf", 10, std::string(64, 'f'), 8, 2, std::nullopt, std::nullopt},
      1700000000000};
  EXPECT_EQ(partial_meta_json(meta),
            "{\n"
            "  \"phoneId\": \"phone-0001\",\n"
            "  \"request\": {\n"
            "    \"transferId\": \"transfer-01\",\n"
            "    \"filename\": \"Scan.pdf\",\n"
            "    \"size\": 10,\n"
            "    \"sha256\": \"" +
                std::string(64, 'f') +
                "\",\n"
                "    \"chunkSize\": 8,\n"
                "    \"totalChunks\": 2\n"
                "  },\n"
                "  \"createdAtMs\": 1700000000000\n"
                "}");
  write("meta.json", partial_meta_json(meta));
  auto loaded = load_partial_meta(path("meta.json"));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, meta);

  meta.request.page_count = 3;
  meta.request.created_at = "2026-12-16T10:00:00+01:00";
  const std::string text = partial_meta_json(meta);
  // Once set, pageCount and createdAt follow totalChunks inside the request object, and createdAt
  // keeps its offset text exactly.
  EXPECT_NE(text.find("\"totalChunks\": 2,\n    \"pageCount\": 3,\n    \"createdAt\": "
                      "\"2026-12-16T10:00:00+01:00\"\n  },"),
            std::string::npos);
  write("meta.json", text);
  loaded = load_partial_meta(path("meta.json"));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, meta);
}

TEST_F(Records, PartialMetaReadingRules) {
  // A missing meta.json succeeds with an empty optional.
  auto loaded = load_partial_meta(path("meta.json"));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);

  // The request's six required keys, left without its closing brace so that cases can add more
  // keys before closing it.
  const std::string request =
      R"({"transferId":"t","filename":"f","size":1,"sha256":"s","chunkSize":1,"totalChunks":1)";
  struct Case {
    std::string text;
    Errc error;
    const char* says;
  };
  // Explicit nulls for the two optional request keys are accepted. The failing cases are empty
  // text, a request that is a string, a missing request, a negative pageCount, a key repeated
  // inside the nested request, and a list at the top level.
  const std::array cases{
      Case{R"({"phoneId":"p","createdAtMs":1,"request":)" + request +
               R"(,"pageCount":null,"createdAt":null}})",
           Errc{}, ""},
      Case{"", Errc::unexpected_eof, ""},
      Case{R"({"phoneId":"p","createdAtMs":1,"request":"t"})", Errc::invalid_data,
           "expected struct TransferRequest"},
      Case{R"({"phoneId":"p","createdAtMs":1})", Errc::invalid_data, "missing field `request`"},
      Case{R"({"phoneId":"p","createdAtMs":1,"request":)" + request + R"(,"pageCount":-1}})",
           Errc::invalid_data, "expected u64"},
      Case{R"({"phoneId":"p","createdAtMs":1,"request":)" + request + R"(,"size":2}})",
           Errc::invalid_data, "duplicate key `size`"},
      Case{"[" + request + "}]", Errc::invalid_data, "expected struct PartialMeta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("meta.json", c.text);
    loaded = load_partial_meta(path("meta.json"));
    if (c.error == Errc{}) {
      ASSERT_TRUE(loaded) << loaded.error().text();
      ASSERT_TRUE(*loaded);
      // A null read back counts as absent, the same as a key that is left out.
      EXPECT_FALSE((*loaded)->request.page_count);
      EXPECT_FALSE((*loaded)->request.created_at);
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, c.error);
    EXPECT_NE(loaded.error().message.find(c.says), std::string::npos) << loaded.error().message;
  }
}

}  // namespace
}  // namespace ruskel::store
