/*
 * Tests of what Companion::open finds and does on a data directory: the files and permissions of a
 * first opening, identity kept across reopenings, the folder lock against a second engine in this
 * or another process, damaged config and secrets, and the read-back or removal of stored transfer
 * areas, stale part files and leftovers of interrupted writes. OpenTest writes transfer areas
 * straight to disk in the store's format and ages them with real modification times. Each test
 * prepares the directory, reopens the engine, then checks its state and the files left.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <array>

#include "core/store/store.h"
#include "core/util.h"
#include "tests/companion_fixture.h"
#include "tests/support/log_capture.h"

namespace ruskel::companion::testing {
namespace {

// Sets a file's modification time to `ms` since the epoch.
void set_mtime(const fs::path& path, std::int64_t ms) {
  // Access and modification times get the same value, split into seconds and nanoseconds: 1500 ms
  // becomes {1, 500000000}.
  const struct timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000},
                                    {ms / 1000, (ms % 1000) * 1000000}};
  // AT_SYMLINK_NOFOLLOW sets the times of a link itself, not of its target.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class OpenTest : public EngineTest {
 protected:
  // A stored transfer area for `phone` written as a start would, with the given chunks.
  fs::path make_area(const std::string& phone, const Document& document,
                     std::initializer_list<std::uint64_t> chunks) {
    // Writes the area without the engine, as it lies on disk after a start; created_at_ms is 1 and
    // each listed chunk is stored in plain form at chunk_path.
    const fs::path area = data() / "partials" / phone / document.transfer_id;
    fs::create_directories(area);
    store::PartialMeta meta;
    meta.phone_id = phone;
    meta.request = store::TransferRequest{document.transfer_id,
                                          document.filename,
                                          document.content.size(),
                                          document.sha256_hex(),
                                          document.chunk_size,
                                          document.total_chunks(),
                                          {},
                                          {}};
    meta.created_at_ms = 1;
    write_text(area / "meta.json", store::partial_meta_json(meta));
    for (const auto index : chunks) {
      const Bytes chunk = document.chunk(index);
      write_text(chunk_path(area, index), std::string(chunk.begin(), chunk.end()));
    }
    return area;
  }
  void set_area_age(const fs::path& area, std::int64_t age_ms) {
    // Ages come from the real clock, not the fake one, because the modification times the engine
    // reads are wall-clock times.
    const std::int64_t when = util::now_ms() - age_ms;
    for (const auto& entry : fs::directory_iterator(area)) {
      set_mtime(entry.path(), when);
    }
    set_mtime(area, when);
  }
  std::vector<std::string> partial_keys() {
    // Keys have the form "phone/transfer" and come out in the map's order.
    return with_state(*engine_, [](CompanionState& s) {
      std::vector<std::string> keys;
      for (const auto& [key, entry] : s.partials)
        keys.push_back(key);
      return keys;
    });
  }
};

TEST_F(OpenTest, FirstOpeningWritesPrivateStateAndDefaults) {
  // The data directory and the partials folder are owner-only, the config owner read and write.
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(data() / "partials"), 0700u);
  EXPECT_EQ(mode_of(data() / "config.json"), 0600u);
  const auto config = read_text(data() / "config.json");
  const auto& id = engine_->companion_id();
  // The display name is the computer name with ".local" removed, and the folder defaults to Ruskel
  // under the documents directory.
  EXPECT_EQ(config, "{\n  \"companionId\": \"" + id +
                        "\",\n  \"displayName\": \"Office Mac\",\n  \"folder\": \"" +
                        destination().string() +
                        "\",\n  \"paused\": false,\n  \"openAtLogin\": false,\n  \"onboarded\": "
                        "false,\n  \"lastPort\": null\n}");
  ASSERT_EQ(id.size(), 36u);
  // The id has the layout of a version-4 UUID: 36 characters, '4' at position 14, and one of 8, 9,
  // a, b at position 19.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_TRUE(fs::is_directory(destination()));
  EXPECT_NE(read_text(data() / "secrets.json").find("companion-x25519"), std::string::npos);
  // The first pairing offer lasts 120000 ms on the fake clock.
  EXPECT_EQ(with_state(*engine_, [](CompanionState& s) { return s.offer.expires_at_ms; }),
            kStartMs + 120000);
  EXPECT_STREQ(engine_->secret_store_kind(), "file");
}

TEST_F(OpenTest, ReopeningKeepsIdentityAndSettings) {
  const auto id = engine_->companion_id();
  const auto key = engine_->public_key();
  const auto config = read_text(data() / "config.json");
  engine_->set_paused(true);
  open();
  EXPECT_EQ(engine_->companion_id(), id);
  EXPECT_EQ(engine_->public_key(), key);
  EXPECT_TRUE(engine_->snapshot().paused);
}

TEST_F(OpenTest, ASecondEngineOnTheFolderIsRefusedWhileTheFirstLives) {
  // The fixture's engine still lives, so this second opening on the same folder must fail and name
  // the folder in its message.
  const auto refused = Companion::open(options());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("is in use by another Ruskel"), std::string::npos)
      << refused.error().text();
  EXPECT_NE(refused.error().text().find(data().string()), std::string::npos);
  // The refused opening changed nothing the first engine relies on.
  TestPhone phone("phone-0001");
  pair(phone);
  EXPECT_EQ(call(phone, "GET", "/v1/status").status, 200);

  // Only once the first engine is gone may the folder be opened again, and the pairing made before
  // survives.
  engine_.reset();
  open();
  EXPECT_EQ(call(phone, "GET", "/v1/status").status, 200);
}

TEST_F(OpenTest, AnEngineInAnotherProcessHoldsTheFolderUntilItEnds) {
  // Released first so the child, not this process, holds the folder.
  engine_.reset();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    close(ready[0]);
    auto opened = Companion::open(options());
    (void)!write(ready[1], opened ? "y" : "n", 1);
    pause();  // holds the engine until killed
    _exit(0);
  }
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  ASSERT_EQ(answer, 'y');
  const auto refused = Companion::open(options());
  EXPECT_FALSE(refused);
  if (!refused) {
    EXPECT_NE(refused.error().text().find("is in use"), std::string::npos);
  }
  // A killed companion leaves no lock behind.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  open();
}

TEST_F(OpenTest, DamagedConfigFailsTheOpening) {
  // An empty file, only whitespace, and an object lacking fields all fail the opening.
  for (const std::string text : {"", "   ", R"({"displayName":"x","folder":"/tmp"})"}) {
    SCOPED_TRACE(text);
    write_text(data() / "config.json", text);
    // Reset on every pass, since a live engine would make the opening fail for the lock alone.
    engine_.reset();
    EXPECT_FALSE(Companion::open(options()));
  }
}

TEST_F(OpenTest, IdentityOfWrongLengthIsReplaced) {
  const auto key = engine_->public_key();
  TestPhone phone("phone-0001");
  pair(phone);
  auto store = secrets::SecretStore(data() / "secrets.json");
  // A 31-byte identity is stored while the engine runs; on reopening the engine must make a new
  // key, while the phone's stored pair keys still answer.
  ASSERT_TRUE(store.set(secrets::kIdentityAccount, Bytes(31, 1)));
  open();
  EXPECT_NE(engine_->public_key(), key);
  EXPECT_EQ(call(phone, "GET", "/v1/status").status, 200);  // stored pair keys still work
}

TEST_F(OpenTest, PhonesWithoutUsableKeysAreLeftOut) {
  TestPhone a("phone-000a"), b("phone-000b"), c("phone-000c");
  pair(a);
  pair(b);
  pair(c);
  // Three cases: a gets a 63-byte key, b loses its key, c is revoked but keeps its key.
  with_state(*engine_, [](CompanionState& s) { s.pairings.at("phone-000c").meta.revoked = true; });
  with_state(*engine_, [&](CompanionState& s) { save_pairings(*engine_, s); });
  secrets::SecretStore store(data() / "secrets.json");
  ASSERT_TRUE(store.set(secrets::phone_account("phone-000a"), Bytes(63, 1)));
  ASSERT_TRUE(store.remove(secrets::phone_account("phone-000b")));
  ruskel::testing::LogCapture logs;
  open();
  // Exactly one warning line is expected, though both a and b are left out.
  EXPECT_EQ(logs.messages("ruskel_core::companion", spdlog::level::warn),
            std::vector<std::string>{"keys for a paired phone are missing; it must pair again"});
  const auto ids = with_state(*engine_, [](CompanionState& s) {
    std::vector<std::string> found;
    for (const auto& [id, phone] : s.pairings)
      found.push_back(id);
    return found;
  });
  EXPECT_EQ(ids, std::vector<std::string>{"phone-000c"});
  // The revoked phone stays in the pairings but is refused.
  EXPECT_EQ(call(c, "GET", "/v1/status").status, 403);
}

TEST_F(OpenTest, APhoneWaitingForItsKeysKeepsItsTransfers) {
  keychain_ = std::make_shared<ruskel::testing::MemoryKeychain>();
  open();
  TestPhone phone("phone-0001");
  pair(phone);
  const auto document = make_document("transfer-0001", "Lease.pdf", 3 * 1024, 1024);
  ASSERT_EQ(call(phone, "POST", "/v1/transfers", document.start_body()).status, 200);
  for (const std::uint64_t index : {0u, 1u}) {
    const Bytes sealed = phone.encrypt_chunk(document.transfer_id, index, 3, document.chunk(index));
    ASSERT_EQ(
        call(phone, "PUT", "/v1/transfers/transfer-0001/chunks/" + std::to_string(index), sealed)
            .status,
        200);
  }
  // The reopened engine cannot read the phone's keys, yet the transfer area with chunks 0 and 1 is
  // kept.
  keychain_->locked = true;
  open();
  EXPECT_EQ(partial_keys(), std::vector<std::string>{"phone-0001/transfer-0001"});

  keychain_->locked = false;
  // Unlocking is not enough by itself: until a retry after kWaitingKeysRetryMs the phone still
  // gets 500.
  EXPECT_EQ(call(phone, "GET", "/v1/status").status, 500);  // asks for its keys
  advance(kWaitingKeysRetryMs);
  EXPECT_EQ(engine_->retry_waiting_phones(), 1u);
  const auto again = call(phone, "POST", "/v1/transfers", document.start_body());
  EXPECT_EQ(again.status, 200);
  // Starting again reports the chunks received before the reopening, so only chunk 2 is left to
  // send.
  EXPECT_NE(again.body.find(R"("received":[0,1])"), std::string::npos) << again.body;
}

TEST_F(OpenTest, LaterCompletedLineWins) {
  store::CompletedTransfer record{"phone-0001",
                                  "transfer-01",
                                  "A.pdf",
                                  "/tmp",
                                  std::string(64, 'a'),
                                  1,
                                  1,
                                  1,
                                  "2023-11-14T22:13:20.123Z"};
  ASSERT_TRUE(store::append_completed(data(), record));
  record.saved_as = "B.pdf";
  // Two lines for the same phone and transfer; the one appended last is what the engine keeps.
  ASSERT_TRUE(store::append_completed(data(), record));
  open();
  EXPECT_EQ(with_state(*engine_,
                       [](CompanionState& s) {
                         return s.completed.at("phone-0001/transfer-01").saved_as;
                       }),
            "B.pdf");
}

TEST_F(OpenTest, PartialAreasAreReadBackOrRemoved) {
  TestPhone phone("phone-0001");
  pair(phone);
  TestPhone revoked("phone-0002");
  pair(revoked);
  with_state(*engine_, [&](CompanionState& s) {
    s.pairings.at("phone-0002").meta.revoked = true;
    save_pairings(*engine_, s);
  });
  const auto document = make_document("transfer-01", "Scan", 10, 4);
  const auto fresh = make_area("phone-0001", document, {0, 2});
  // Chunk size 4 over 10 bytes gives chunks of 4, 4 and 2 bytes; "abc" is 3 bytes, so chunk 1
  // counts as missing and only 0 and 2 are received.
  write_text(chunk_path(fresh, 1), "abc");  // one byte short: not received
  // The fresh area is a minute short of 604800000 ms and is kept; the old one below is a minute
  // past it and is removed.
  set_area_age(fresh, 604800000 - 60000);
  const auto old = make_area("phone-0001", make_document("transfer-02", "Old", 3, 4), {0});
  set_area_age(old, 604800000 + 60000);
  // Areas of a revoked phone, of an unpaired phone and of a malformed phone id are all removed.
  make_area("phone-0002", document, {0});
  make_area("phone-0099", document, {0});
  make_area("phone-1", document, {0});
  const auto foreign = make_area("phone-0001", make_document("transfer-03", "X", 3, 4), {});
  write_text(foreign / "meta.json", "{}");
  const auto done = make_area("phone-0001", make_document("transfer-04", "Done", 3, 4), {0});
  // transfer-04 already has a completed record, so its area is removed too.
  ASSERT_TRUE(
      store::append_completed(data(), {"phone-0001", "transfer-04", "Done.pdf", "/tmp",
                                       std::string(64, 'a'), 3, 4, 1, "2023-11-14T22:13:20.123Z"}));
  // A meta that claims billions of chunks is not walked.
  auto huge = make_document("transfer-05", "Huge", 10, 4);
  const auto huge_area = make_area("phone-0001", huge, {});
  auto text = read_text(huge_area / "meta.json");
  // The 16 characters replaced are exactly "totalChunks": 3, since 10 bytes in 4-byte chunks makes
  // 3 chunks; 18446744073709551615 is the largest 64-bit unsigned value.
  text.replace(text.find("\"totalChunks\": 3"), 16, "\"totalChunks\": 18446744073709551615");
  write_text(huge_area / "meta.json", text);

  open();
  EXPECT_EQ(partial_keys(), std::vector<std::string>{"phone-0001/transfer-01"});
  for (const auto& gone : {old, foreign, done, huge_area, data() / "partials/phone-0002",
                           data() / "partials/phone-0099", data() / "partials/phone-1"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  // The handle is taken under the engine lock and read under its own, as the engine does.
  const auto handle = with_state(
      *engine_, [](CompanionState& s) { return s.partials.at("phone-0001/transfer-01").transfer; });
  const auto updated = [&] {
    std::lock_guard lock(handle->mutex);
    return handle->transfer.updated_at_ms;
  }();
  // The expected value is the fake clock's start minus the area's age, so the age read from
  // wall-clock mtimes carries over onto the engine's clock, within 5000 ms.
  EXPECT_NEAR(static_cast<double>(updated), static_cast<double>(kStartMs - 604800000 + 60000),
              5000.0);
  EXPECT_EQ(call(phone, "GET", "/v1/transfers/transfer-01").body,
            R"({"transferId":"transfer-01","state":"receiving","received":[0,2]})");
  // The phone resumes by sending what is missing.
  const auto reply = call(phone, "PUT", "/v1/transfers/transfer-01/chunks/1",
                          phone.encrypt_chunk("transfer-01", 1, 3, document.chunk(1)));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(complete(phone, "transfer-01").status, 200);
  // The filename "Scan" is saved as Scan.pdf and holds the whole document.
  const auto saved = read_text(destination() / "Scan.pdf");
  EXPECT_EQ(saved, std::string(document.content.begin(), document.content.end()));
}

TEST_F(OpenTest, StalePartFilesGoAfterADay) {
  const std::int64_t wall = util::now_ms();
  struct Case {
    std::string name;
    std::int64_t age_ms;
    bool kept;
  };
  // An hour either side of the day: the sweep reads the real clock, however slowly it runs.
  const std::array<Case, 4> cases{{
      {".ruskel-a.part", 86400000 - 3600000, true},
      {".ruskel-b.part", 86400000 + 3600000, false},
      {".ruskel-c.pdf", 86400000 * 3, true},
      {"x.part", 86400000 * 3, true},
  }};
  for (const auto& c : cases) {
    write_text(destination() / c.name, "x");
    set_mtime(destination() / c.name, wall - c.age_ms);
  }
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(destination() / c.name), c.kept);
  }
}

TEST_F(OpenTest, LeftoversOfInterruptedWritesAreRemoved) {
  TestPhone phone("phone-0001");
  pair(phone);
  const auto area = make_area("phone-0001", make_document("transfer-01", "Scan", 10, 4), {0});
  struct Case {
    fs::path file;
    bool kept;
  };
  // Only a name.tmp- suffix of exactly 8 lowercase hex digits is removed, in the data folder and
  // in areas alike; uppercase, 7 digits or a further extension keep the file.
  const std::array<Case, 6> cases{{
      {data() / "recent.tmp-1a2ea50e", false},
      {data() / "secrets.tmp-00000000", false},
      {area / "1.tmp-0c7a3f91", false},
      {data() / "notes.tmp-1A2EA50E", true},
      {data() / "recent.tmp-1a2ea50", true},
      {data() / "recent.tmp-1a2ea50e.bak", true},
  }};
  for (const auto& c : cases) {
    write_text(c.file, "x");
  }
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(fs::exists(c.file), c.kept);
  }
  // The area's real chunk survives the sweep of its temporary neighbour.
  EXPECT_TRUE(fs::exists(chunk_path(area, 0)));
}

TEST(DefaultNameTest, ComputerNameThenHostNameThenFallback) {
  ruskel::testing::TempDir dir;
  struct Case {
    std::optional<std::string> computer;
    std::string expected;
  };
  // ".local" is stripped more than once along with the spaces around, and the invalid byte 0xff
  // becomes the UTF-8 replacement character EF BF BD.
  const std::array<Case, 3> cases{{
      {"Office Mac.local", "Office Mac"},
      {"  Lab.local.local ", "Lab"},
      {"Zoë\xff", "Zoë\xef\xbf\xbd"},
  }};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    CompanionOptions options;
    // Each case gets its own data directory, so each is a first opening that derives the name
    // afresh.
    options.data_dir = dir.path() / std::to_string(n++);
    options.file_secrets = true;
    options.computer_name = c.computer;
    options.documents_dir = dir.path() / "docs";
    auto engine = Companion::open(options);
    ASSERT_TRUE(engine);
    EXPECT_EQ((*engine)->display_name(), c.expected);
  }
}

}  // namespace
}  // namespace ruskel::companion::testing
