/*
 * Drives the companion engine's transfer endpoints through a paired test phone: start
 * announcements, encrypted chunk uploads, completion, deletion and status queries. Each test
 * checks reply bodies and statuses, the events a reply carries, and the files left in the data
 * area and the destination folder. The fixture pairs phone_ before every test, and put_chunk seals
 * each chunk bound to its transfer id, index and chunk count before sending it. The cases cover
 * announcement checks, resuming, the per-phone limit, digest checks, taken names, restarts,
 * hashing after replies, saving across file systems and the release of the unnamed file.
 */
#include <sys/stat.h>

#include <array>
#include <functional>
#include <thread>

#include "core/store/store.h"
#include "tests/companion_fixture.h"

namespace ruskel::companion::testing {
namespace {

// The mode of a file created with 0666 under this process's file-creation mask.
unsigned created_file_mode() {
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the result is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666u & ~static_cast<unsigned>(mask);
}

// This process's descriptors of files without a name in `area`: the document being put together
// while its chunks arrive.
std::size_t unnamed_files_open_in(const fs::path& area) {
  // Only descriptor links whose target is the area's canonical path plus "/#" and ends in "
  // (deleted)" are counted. weakly_canonical resolves symlinks in the data path, so the prefix
  // matches the resolved targets that /proc reports.
  const std::string prefix = fs::weakly_canonical(area).string() + "/#";
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The non-throwing overload is used because a descriptor listed by the iterator, such as the
    // iterator's own, may be gone when it is read; such entries are simply not counted.
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(prefix) && target.ends_with(" (deleted)")) {
      ++count;
    }
  }
  return count;
}

// Every test starts with phone_ already paired, so its requests are signed and accepted.
class TransferTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    pair(phone_);
  }
  // The chunk is sealed with the transfer id, the index and the total chunk count, all three of
  // which the engine checks. The reply is returned so tests can inspect its status, body and
  // events.
  Reply put_chunk(const Document& document, std::uint64_t index) {
    const Bytes sealed = phone_.encrypt_chunk(document.transfer_id, index, document.total_chunks(),
                                              document.chunk(index));
    return call(phone_, "PUT",
                "/v1/transfers/" + document.transfer_id + "/chunks/" + std::to_string(index),
                sealed);
  }
  // The phone id reappears in paths the tests check, such as "partials/phone-0001/..." and
  // ".ruskel-phone-0001_<id>.part".
  TestPhone phone_{"phone-0001", "Pixel 8"};
};

TEST_F(TransferTest, UploadAndCompleteSavesTheDocumentAndRecordsIt) {
  // 10 bytes in chunks of 4 make 3 chunks of 4, 4 and 2 bytes. The reported name shows the
  // extension lower-cased to "Invoice.pdf".
  const auto document = make_document("transfer-01", "Invoice.PDF", 10, 4);
  auto reply = call(phone_, "POST", "/v1/transfers", document.start_body());
  EXPECT_EQ(reply.body, R"({"transferId":"transfer-01","state":"receiving","received":[]})");
  EXPECT_EQ(event_json(reply.events.at(0)),
            R"({"type":"transferProgress","phoneId":"phone-0001","phoneName":"Pixel 8",)"
            R"("transferId":"transfer-01","filename":"Invoice.pdf","receivedChunks":0,)"
            R"("totalChunks":3,"bytesReceived":0,"size":10})");
  EXPECT_EQ(read_text(data() / "partials/phone-0001/transfer-01/meta.json").substr(0, 1), "{");
  // The partial area is private to the owner (0700), unlike the saved file checked below.
  EXPECT_EQ(mode_of(data() / "partials/phone-0001/transfer-01"), 0700u);

  // Chunks arrive out of order; "received" is still listed ascending, and bytes_received sums only
  // the stored chunks: 4 for chunk 0 and 2 for the last chunk.
  put_chunk(document, 2);
  reply = put_chunk(document, 0);
  EXPECT_EQ(reply.body, R"({"transferId":"transfer-01","state":"receiving","received":[0,2]})");
  ASSERT_EQ(reply.events.size(), 1u);
  EXPECT_EQ(std::get<TransferProgress>(reply.events[0]).bytes_received, 6u);  // 4 + 2
  reply = put_chunk(document, 1);

  // The clock is pinned so savedAt is predictable: 1700000000123 ms shows with its milliseconds as
  // ".123Z".
  set_now(1700000000123);
  reply = complete(phone_, "transfer-01");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"transferId":"transfer-01","state":"complete","received":[0,1,2],)"
                        R"("savedAs":"Invoice.pdf","folderLabel":")" +
                            destination().string() + R"(","savedAt":"2023-11-14T22:13:20.123Z"})");
  const auto saved = read_text(destination() / "Invoice.pdf");
  EXPECT_EQ(saved, std::string(document.content.begin(), document.content.end()));
  // The saved document gets the ordinary creation mode under the umask, not the 0700 of the
  // partial area.
  EXPECT_EQ(mode_of(destination() / "Invoice.pdf"), created_file_mode());
  // Both the partial area and the hidden part file in the destination are gone once the save
  // succeeds.
  EXPECT_FALSE(fs::exists(data() / "partials/phone-0001/transfer-01"));
  EXPECT_FALSE(fs::exists(destination() / ".ruskel-phone-0001_transfer-01.part"));
  ASSERT_EQ(reply.events.size(), 1u);
  const auto& event = std::get<FileSaved>(reply.events[0]);
  EXPECT_EQ(event.path, (destination() / "Invoice.pdf").string());
  EXPECT_EQ(event.saved_at_ms, 1700000000123);

  // The completion is appended to completed.jsonl and kept in recent.json with its millisecond
  // timestamp.
  const auto completed = read_text(data() / "completed.jsonl");
  EXPECT_NE(completed.find(R"("savedAt":"2023-11-14T22:13:20.123Z")"), std::string::npos);
  EXPECT_NE(read_text(data() / "recent.json").find("1700000000123"), std::string::npos);

  // Anything later for this transfer answers the completed status, even while paused.
  engine_->set_paused(true);
  // Every kind of request for the finished transfer replays the stored completion body. None of
  // them writes the document again, which the absent "Invoice (2).pdf" shows.
  EXPECT_EQ(complete(phone_, "transfer-01").body, reply.body);
  EXPECT_EQ(put_chunk(document, 0).body, reply.body);
  EXPECT_EQ(call(phone_, "POST", "/v1/transfers", document.start_body()).body, reply.body);
  EXPECT_EQ(call(phone_, "GET", "/v1/transfers/transfer-01").body, reply.body);
  EXPECT_FALSE(fs::exists(destination() / "Invoice (2).pdf"));
}

// Each malformed announcement must be refused with its status and message, emit no event and open
// no transfer.
TEST_F(TransferTest, StartChecksTheAnnouncement) {
  const std::string sha(64, 'a');
  const auto body = [&](const std::string& fields) {
    return R"({"transferId":"transfer-01","filename":"a",)" + fields + "}";
  };
  struct Case {
    std::string body;
    std::uint16_t status;
    std::string message;
  };
  const std::string ok_rest = R"("sha256":")" + sha + R"(")";
  // The refused cases include: an id of "short"; an upper-case digest; zero chunks; a zero chunk
  // size; a chunk size one above 8388608; a count that disagrees with size/chunkSize (10/4 needs
  // 3, not 4); sizes written as 10.0, 1e1, a negative number or 2^64; a count of 65537; a digest
  // given as a number; and a duplicated key. 536870913 bytes at 8388608 per chunk needs 65 chunks
  // and is answered 413 as too large.
  const std::array<Case, 17> cases{{
      {"[]", 400, "The request could not be read."},
      {"{", 400, "The request could not be read."},
      {R"({"transferId":"short","filename":"a","size":1,"sha256":")" + sha +
           R"(","chunkSize":1,"totalChunks":1})",
       400, "The request could not be read."},
      {body(R"("size":1,"sha256":")" + std::string(64, 'A') + R"(","chunkSize":1,"totalChunks":1)"),
       400, "The request could not be read."},
      {body(R"("size":0,)" + ok_rest + R"(,"chunkSize":1,"totalChunks":0)"), 400,
       "The request could not be read."},
      {body(R"("size":1,)" + ok_rest + R"(,"chunkSize":0,"totalChunks":1)"), 400,
       "The request could not be read."},
      {body(R"("size":1,)" + ok_rest + R"(,"chunkSize":8388609,"totalChunks":1)"), 400,
       "The request could not be read."},
      {body(R"("size":10,)" + ok_rest + R"(,"chunkSize":4,"totalChunks":4)"), 400,
       "The request could not be read."},
      {body(R"("size":10.0,)" + ok_rest + R"(,"chunkSize":4,"totalChunks":3)"), 400,
       "The request could not be read."},
      {body(R"("size":1e1,)" + ok_rest + R"(,"chunkSize":4,"totalChunks":3)"), 400,
       "The request could not be read."},
      {body(R"("size":-10,)" + ok_rest + R"(,"chunkSize":4,"totalChunks":3)"), 400,
       "The request could not be read."},
      {body(R"("size":18446744073709551616,)" + ok_rest + R"(,"chunkSize":1,"totalChunks":1)"), 400,
       "The request could not be read."},
      // 2^64 - 1 with the biggest chunk: the quotient is computed without overflow.
      {body(R"("size":18446744073709551615,)" + ok_rest +
            R"(,"chunkSize":8388608,"totalChunks":2199023255552)"),
       400, "Chunks are too small."},
      {body(R"("size":65537,)" + ok_rest + R"(,"chunkSize":1,"totalChunks":65537)"), 400,
       "Chunks are too small."},
      {body(R"("size":536870913,)" + ok_rest + R"(,"chunkSize":8388608,"totalChunks":65)"), 413,
       "This file is too large."},
      {body(R"("size":1,"sha256":1,"chunkSize":1,"totalChunks":1)"), 400,
       "The request could not be read."},
      {R"({"transferId":"transfer-01","transferId":"transfer-02","filename":"a","size":1,)" +
           ok_rest + R"(,"chunkSize":1,"totalChunks":1})",
       400, "The request could not be read."},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = call(phone_, "POST", "/v1/transfers", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
    EXPECT_TRUE(reply.events.empty());
  }
  // Not one of the refused starts left an open transfer in the state.
  EXPECT_TRUE(with_state(*engine_, [](CompanionState& s) { return s.partials.empty(); }));
}

TEST_F(TransferTest, StartTakesOptionalFieldsLooselyAndCutsLongTexts) {
  const std::string sha(64, 'a');
  // A 2000-character filename, a negative pageCount and a numeric createdAt must not make the
  // start fail.
  const std::string body = R"({"transferId":"transfer-01","filename":")" + std::string(2000, 'x') +
                           R"(","size":1,"sha256":")" + sha +
                           R"(","chunkSize":1,"totalChunks":1,"pageCount":-1,"createdAt":5})";
  ASSERT_EQ(call(phone_, "POST", "/v1/transfers", body).status, 200);
  const auto request = with_state(
      *engine_, [](CompanionState& s) { return s.partials.at("phone-0001/transfer-01").request; });
  // The filename is cut to 1024 characters, and the two unusable optional fields are dropped
  // instead of rejected.
  EXPECT_EQ(request.filename.size(), 1024u);
  EXPECT_FALSE(request.page_count.has_value());
  EXPECT_FALSE(request.created_at.has_value());
}

TEST_F(TransferTest, RepeatedStartResumesOrConflicts) {
  const auto document = make_document("transfer-01", "Scan", 10, 4);
  call(phone_, "POST", "/v1/transfers", document.start_body());
  put_chunk(document, 1);

  // A repeated start for the same id with only a different filename resumes: it reports what is
  // stored ([1]) and emits no event.
  auto renamed = document;
  renamed.filename = "Other";
  auto reply = call(phone_, "POST", "/v1/transfers", renamed.start_body());
  EXPECT_EQ(reply.body, R"({"transferId":"transfer-01","state":"receiving","received":[1]})");
  EXPECT_TRUE(reply.events.empty());

  auto other_chunks = document;
  // A different chunk size changes the chunk layout, so the same id is answered 409 instead of
  // being resumed.
  other_chunks.chunk_size = 5;
  reply = call(phone_, "POST", "/v1/transfers", other_chunks.start_body());
  EXPECT_EQ(reply.status, 409);
  EXPECT_NE(reply.body.find("transfer_conflict"), std::string::npos);

  // A new start while paused is refused; the same id from another phone is another transfer.
  engine_->set_paused(true);
  EXPECT_EQ(
      call(phone_, "POST", "/v1/transfers", make_document("transfer-02", "x", 3, 4).start_body())
          .status,
      503);
  engine_->set_paused(false);
  // Transfers are keyed per phone ("phone-0001/transfer-01" in the state), so phone-0002 may start
  // the same id with the other layout.
  TestPhone other("phone-0002");
  pair(other);
  reply = call(other, "POST", "/v1/transfers", other_chunks.start_body());
  EXPECT_EQ(reply.body, R"({"transferId":"transfer-01","state":"receiving","received":[]})");
}

TEST_F(TransferTest, APhoneHoldsAtMost64OpenTransfersAndGivesUpTheLeastRecentlyTouched) {
  const auto document_number = [](int n) {
    return make_document("transfer-" + std::to_string(100 + n), "Scan", 10, 4);
  };
  // 64 transfers are opened one second apart, which fills phone_'s allowance; the order of their
  // last touch is 0, 1, ..., 63.
  for (int n = 0; n < 64; ++n) {
    ASSERT_EQ(call(phone_, "POST", "/v1/transfers", document_number(n).start_body()).status, 200);
    advance(1000);
  }
  // A chunk for transfer 0 makes it the newest touched, so transfer 1 becomes the least recently
  // touched.
  ASSERT_EQ(put_chunk(document_number(0), 0).status, 200);  // the oldest is touched again
  TestPhone other("phone-0002");
  pair(other);
  // A transfer held by another phone does not count toward phone_'s limit.
  ASSERT_EQ(call(other, "POST", "/v1/transfers", document_number(0).start_body()).status, 200);

  // The 65th start succeeds by giving up transfer 1 and removing its partial area.
  EXPECT_EQ(call(phone_, "POST", "/v1/transfers", document_number(64).start_body()).status, 200);
  const auto status_of = [&](TestPhone& phone, int n) {
    return call(phone, "GET", "/v1/transfers/" + document_number(n).transfer_id).status;
  };
  EXPECT_EQ(status_of(phone_, 1), 404);
  EXPECT_FALSE(fs::exists(data() / "partials/phone-0001/transfer-101"));
  for (const int n : {0, 2, 63, 64}) {
    EXPECT_EQ(status_of(phone_, n), 200) << n;
  }
  EXPECT_EQ(status_of(other, 0), 200);
  const auto open = with_state(*engine_, [](CompanionState& s) { return s.partials.size(); });
  // 64 for phone_ (63 of the first batch plus the new one) and 1 for phone-0002.
  EXPECT_EQ(open, 65u);
}

TEST_F(TransferTest, ChunkErrors) {
  const auto document = make_document("transfer-01", "Scan", 10, 4);
  call(phone_, "POST", "/v1/transfers", document.start_body());
  const std::string base = "/v1/transfers/transfer-01/chunks/";
  // Builds a sealed chunk of `length` bytes of 7, bound to whatever id, index and count a case
  // needs, so that each case breaks exactly one binding.
  const auto sealed = [&](std::string_view id, std::uint64_t index, std::uint64_t total,
                          std::size_t length) {
    return phone_.encrypt_chunk(id, index, total, Bytes(length, 7));
  };
  struct Case {
    std::string name;
    std::string index;
    Bytes body;
    std::uint16_t status;
  };
  // 39 bytes is one byte short of the sealed overhead, so it cannot hold even an empty chunk.
  // "wrong length" sends 3 bytes where chunk 0 must hold 4. "002" is read as index 2 and matches a
  // seal made for index 2, which is why it is accepted.
  const std::array<Case, 9> cases{{
      {"index equal to the count", "3", sealed("transfer-01", 3, 3, 2), 400},
      {"beyond 64 bits", "18446744073709551616", sealed("transfer-01", 0, 3, 4), 400},
      {"39 bytes", "0", Bytes(39, 1), 400},
      {"empty plaintext", "0", sealed("transfer-01", 0, 3, 0), 400},
      {"wrong length", "0", sealed("transfer-01", 0, 3, 3), 400},
      {"bound to another index", "0", sealed("transfer-01", 1, 3, 4), 400},
      {"bound to another transfer", "0", sealed("transfer-02", 0, 3, 4), 400},
      {"bound to another count", "0", sealed("transfer-01", 0, 4, 4), 400},
      {"leading zeros bind the number", "002", sealed("transfer-01", 2, 3, 2), 200},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call(phone_, "PUT", base + c.index, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 400) {
      EXPECT_NE(reply.body.find("bad_chunk"), std::string::npos);
    }
  }
  // Only the accepted "002" chunk was stored; each refused chunk left nothing behind.
  EXPECT_EQ(call(phone_, "GET", "/v1/transfers/transfer-01").body,
            R"({"transferId":"transfer-01","state":"receiving","received":[2]})");
}

TEST_F(TransferTest, RepeatedChunkIsStoredOnceAndReportedAgain) {
  const auto document = make_document("transfer-01", "Scan", 10, 4);
  call(phone_, "POST", "/v1/transfers", document.start_body());
  // The first upload of chunk 0 is the reference reply and event.
  const auto first = put_chunk(document, 0);
  // A different plaintext for a stored index is dropped unseen.
  const Bytes other = phone_.encrypt_chunk("transfer-01", 0, 3, Bytes(4, 0xEE));
  const auto second = call(phone_, "PUT", "/v1/transfers/transfer-01/chunks/0", other);
  // The second upload gets the same reply and event as the first, although its content differs.
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(event_json(first.events.at(0)), event_json(second.events.at(0)));
  // The stored file still holds the first chunk's bytes, so a repeated index never overwrites.
  const auto stored = read_text(data() / "partials/phone-0001/transfer-01/0.chunk");
  const Bytes chunk = document.chunk(0);
  EXPECT_EQ(stored, std::string(chunk.begin(), chunk.end()));
}

TEST_F(TransferTest, CompletionFailures) {
  const auto document = make_document("transfer-01", "Scan", 10, 4);
  call(phone_, "POST", "/v1/transfers", document.start_body());
  put_chunk(document, 0);
  put_chunk(document, 2);
  // With chunk 1 missing, completion is refused 409 and the reply lists what is stored so the
  // phone can resend the rest.
  auto reply = complete(phone_, "transfer-01");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(
      reply.body,
      R"({"error":"incomplete","message":"Some parts of the file are missing.","received":[0,2]})");

  put_chunk(document, 1);
  engine_->set_paused(true);
  // Completion is refused 503 while paused, even though every chunk is present.
  EXPECT_EQ(complete(phone_, "transfer-01").status, 503);
  engine_->set_paused(false);

  // A chunk file cut short behind the engine's back counts as missing.
  write_text(data() / "partials/phone-0001/transfer-01/1.chunk", "abc");
  reply = complete(phone_, "transfer-01");
  EXPECT_EQ(reply.status, 409);
  EXPECT_NE(reply.body.find(R"("received":[0,2])"), std::string::npos);
  // Sending chunk 1 again replaces the short file, and completion then succeeds.
  put_chunk(document, 1);
  EXPECT_EQ(complete(phone_, "transfer-01").status, 200);
}

TEST_F(TransferTest, DigestMismatchClosesTheTransfer) {
  auto document = make_document("transfer-01", "Scan", 10, 4);
  auto announced = document;
  // Flipping one bit of the first byte changes the announced digest, while the chunks sent below
  // carry the true content.
  announced.content[0] ^= 1;  // announces another digest
  call(phone_, "POST", "/v1/transfers", announced.start_body());
  for (std::uint64_t i = 0; i < 3; ++i) {
    put_chunk(document, i);
  }
  const auto reply = complete(phone_, "transfer-01");
  // 422 is expected, and the failure event carries the phone name and filename but no phoneId.
  EXPECT_EQ(reply.status, 422);
  ASSERT_EQ(reply.events.size(), 1u);
  EXPECT_EQ(
      event_json(reply.events[0]),
      R"({"type":"transferFailed","phoneName":"Pixel 8","filename":"Scan.pdf",)"
      R"("code":"hash_mismatch","message":"The file did not match its checksum. The phone will send it again."})");
  // The mismatch ends the transfer: its area is removed, later chunks get 404 and nothing reaches
  // the destination.
  EXPECT_FALSE(fs::exists(data() / "partials/phone-0001/transfer-01"));
  EXPECT_EQ(put_chunk(document, 0).status, 404);
  EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(TransferTest, TakenNamesAreNumbered) {
  struct Case {
    std::string requested;
    std::string saved;
  };
  // An existing user file takes the name "Report.pdf" before any transfer completes.
  write_text(destination() / "Report.pdf", "mine");
  // "Scan/.." is expected to be saved as "Scan" with a number, and "con" as "con_"; each later
  // clash takes the next free number, from (2) upward.
  const std::array<Case, 6> cases{{
      {"Scan", "Scan.pdf"},
      {"Scan.pdf", "Scan (2).pdf"},
      {"Scan/..", "Scan (3).pdf"},
      {"Report.PDF", "Report (2).pdf"},
      {"con", "con_.pdf"},
      {"con", "con_ (2).pdf"},
  }};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    // Ids run "transfer-00" to "transfer-05"; each document is 5 bytes, so 2 chunks.
    const auto id = "transfer-0" + std::to_string(n++);
    upload(phone_, make_document(id, c.requested, 5, 4));
    const auto reply = complete(phone_, id);
    EXPECT_NE(reply.body.find(R"("savedAs":")" + c.saved + "\""), std::string::npos) << reply.body;
    EXPECT_TRUE(fs::exists(destination() / c.saved));
  }
  // Numbering avoided the user's file, which keeps its own content.
  EXPECT_EQ(read_text(destination() / "Report.pdf"), "mine");
}

TEST_F(TransferTest, FailedWriteReportsAndKeepsTheTransfer) {
  const auto document = make_document("transfer-01", "Scan", 10, 4);
  upload(phone_, document);
  // Something in the way of the part file: the write fails and nothing is left behind.
  fs::create_directory(destination() / ".ruskel-phone-0001_transfer-01.part");
  const auto reply = complete(phone_, "transfer-01");
  // The failure is reported as 500 with an "internal" failure event.
  EXPECT_EQ(reply.status, 500);
  ASSERT_EQ(reply.events.size(), 1u);
  EXPECT_EQ(event_json(reply.events[0]),
            R"({"type":"transferFailed","phoneName":"Pixel 8","filename":"Scan.pdf",)"
            R"("code":"internal","message":"The file could not be saved."})");
  fs::remove(destination() / ".ruskel-phone-0001_transfer-01.part");
  // Once the blocking directory is removed, the destination is empty, so the failed write left no
  // file. The transfer was kept, so a second completion then saves it.
  EXPECT_TRUE(fs::is_empty(destination()));
  EXPECT_EQ(complete(phone_, "transfer-01").status, 200);
  EXPECT_TRUE(fs::exists(destination() / "Scan.pdf"));
}

TEST_F(TransferTest, RecentListKeepsTheFiftyNewest) {
  // 51 one-byte, one-chunk documents all ask for "Scan", so the last is numbered (51).
  for (int i = 0; i < 51; ++i) {
    const auto id = "transfer-" + std::to_string(100 + i);
    upload(phone_, make_document(id, "Scan", 1, 1));
    ASSERT_EQ(complete(phone_, id).status, 200);
  }
  const auto recent = with_state(*engine_, [](CompanionState& s) { return s.recent; });
  // Newest first: transfer-150 leads and transfer-100 was dropped, which leaves transfer-101 at
  // the back.
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front().transfer_id, "transfer-150");
  EXPECT_EQ(recent.back().transfer_id, "transfer-101");
  EXPECT_EQ(recent.front().name, "Scan (51).pdf");
}

// The digest of the chunks that arrived in order is kept in memory only; a restart in between
// must not leave a part of the document unhashed or hashed twice.
TEST_F(TransferTest, ChunksOnBothSidesOfARestartComplete) {
  struct Case {
    std::vector<std::uint64_t> before;
    std::vector<std::uint64_t> after;
  };
  // 14 bytes at 4 per chunk make 4 chunks (4, 4, 4, 2), split across the reopening in four ways.
  const std::array<Case, 4> cases{{
      {{0, 1}, {2, 3}},  // the in-order prefix was in memory when the engine stopped
      {{1, 2, 3}, {0}},  // the first chunk after the restart makes every stored one follow it
      {{3}, {0, 1, 2}},
      {{0, 1, 2, 3}, {}},
  }};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Each case uses its own id, so the transfers do not disturb one another within the one test.
    const auto document = make_document("restart-0" + std::to_string(i), "Scan", 14, 4);
    ASSERT_EQ(call(phone_, "POST", "/v1/transfers", document.start_body()).status, 200);
    for (const auto index : cases[i].before) {
      ASSERT_EQ(put_chunk(document, index).status, 200);
    }
    // open() is called between the two lists, which is the restart the comment above refers to.
    open();
    for (const auto index : cases[i].after) {
      ASSERT_EQ(put_chunk(document, index).status, 200);
    }
    const auto reply = complete(phone_, document.transfer_id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The saved bytes equal the content, which is checked because a wrong hash order would fail
    // the completion or save the wrong bytes.
    EXPECT_EQ(read_text(std::get<FileSaved>(reply.events.at(0)).path),
              std::string(document.content.begin(), document.content.end()));
  }
}

// Chunks are hashed as they arrive; a chunk file replaced afterwards must still be caught, so
// that only verified bytes are saved.
TEST_F(TransferTest, AChunkFileReplacedAfterItArrivedFailsTheDigest) {
  const auto document = make_document("transfer-01", "Scan", 10, 4);
  upload(phone_, document);
  const fs::path area = data() / "partials/phone-0001/transfer-01";
  // The replacement keeps chunk 0's length of 4 bytes and arrives by rename, so it is not counted
  // as missing the way a shortened file is; only the digest can catch it.
  write_text(area / "other", "XXXX");
  fs::rename(area / "other", area / "0.chunk");
  const auto reply = complete(phone_, "transfer-01");
  EXPECT_EQ(reply.status, 422) << reply.body;
  EXPECT_FALSE(fs::exists(destination() / "Scan.pdf"));
}

// A chunk is hashed after its reply has gone, outside the transfer's lock. Run only once every
// chunk has arrived (their plaintext buffers taken by the chunks after them meanwhile), only after
// the completion, or all at once on threads of their own beside the completion, that work must
// hash each chunk's own bytes and leave the saved document whole.
TEST_F(TransferTest, HashingAfterTheRepliesTakesEachChunksOwnBytes) {
  // The chunks' deferred work runs in one of three ways: all before completing, only after
  // completing, or on threads beside the completion.
  enum class When { before_completion, after_completion, beside_completion };
  for (const When when :
       {When::before_completion, When::after_completion, When::beside_completion}) {
    SCOPED_TRACE(static_cast<int>(when));
    // 5 * 4096 + 3 = 20483 bytes at 4096 per chunk make 6 chunks, the last of 3 bytes. The id
    // differs per mode, "transfer-10" to "transfer-12".
    const auto document = make_document("transfer-1" + std::to_string(static_cast<int>(when)),
                                        "Scan", 5 * 4096 + 3, 4096);
    ASSERT_EQ(call(phone_, "POST", "/v1/transfers", document.start_body()).status, 200);
    std::vector<std::function<void()>> later;
    for (std::uint64_t index = 0; index < document.total_chunks(); ++index) {
      const Bytes sealed = phone_.encrypt_chunk(document.transfer_id, index,
                                                document.total_chunks(), document.chunk(index));
      // The request is built and handed to engine_->handle directly, not through call, so that
      // after_reply is kept here and not run.
      const auto request = phone_.request(
          "PUT", "/v1/transfers/" + document.transfer_id + "/chunks/" + std::to_string(index),
          sealed, now());
      // The headers are left empty in the initialiser and copied in from the signed request.
      protocol::ApiRequest api{request.method, request.path, request.body, {}};
      for (const auto& [name, value] : request.headers) {
        api.headers[name] = value;
      }
      EventList events;
      auto response = engine_->handle(api, events);
      ASSERT_EQ(response.status, 200);
      // Each chunk's deferred hashing is collected in arrival order; some replies may carry none,
      // which the checks below skip.
      later.push_back(std::move(response.after_reply));
    }
    const auto run_later = [&] {
      for (auto& work : later) {
        if (work) {
          work();
        }
      }
    };
    std::vector<std::thread> beside;
    if (when == When::before_completion) {
      // All deferred work runs before the completion.
      run_later();
    } else if (when == When::beside_completion) {
      for (auto& work : later) {
        if (work) {
          // The moved work runs on a thread of its own, started before the completion so the two
          // overlap.
          beside.emplace_back(std::move(work));
        }
      }
    }
    const auto reply = complete(phone_, document.transfer_id);
    // The threads are joined only after the completion reply, so hashing and completion really run
    // side by side.
    for (auto& thread : beside) {
      thread.join();
    }
    ASSERT_EQ(reply.status, 200) << reply.body;
    if (when == When::after_completion) {
      // The deferred work runs only after the document is already saved.
      run_later();
    }
    EXPECT_EQ(read_text(std::get<FileSaved>(reply.events.at(0)).path),
              std::string(document.content.begin(), document.content.end()));
  }
}

// The chunks go into the saved file inside the kernel where it can; into a folder on another
// file system it may refuse, and the copy goes on through the process from where it stopped.
TEST_F(TransferTest, SavesIntoAFolderOnAnotherFileSystem) {
  const fs::path shm = "/dev/shm";
  // The test needs /dev/shm to be a device different from the data area, otherwise it is skipped.
  struct stat data_info {};
  struct stat shm_info {};
  if (::stat(data().c_str(), &data_info) != 0 || ::stat(shm.c_str(), &shm_info) != 0 ||
      data_info.st_dev == shm_info.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path elsewhere = shm / ("ruskel-test-" + crypto::random_tag());
  fs::create_directories(elsewhere);
  // The shared_ptr's deleter removes the folder when the test leaves, even after a failed ASSERT
  // returns early.
  const std::shared_ptr<void> remove(nullptr, [&](void*) { fs::remove_all(elsewhere); });
  engine_->set_folder(elsewhere);
  // 3 * 65536 + 5 = 196613 bytes in chunks of 65536 make 4 chunks, the last of 5 bytes.
  const auto document = make_document("transfer-01", "Scan", 3 * 65536 + 5, 65536);
  upload(phone_, document);
  const auto reply = complete(phone_, "transfer-01");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(read_text(elsewhere / "Scan.pdf"),
            std::string(document.content.begin(), document.content.end()));
  // The copy into another file system keeps the ordinary creation mode.
  EXPECT_EQ(mode_of(elsewhere / "Scan.pdf"), created_file_mode());
}

// The document is put together in a file without a name while its chunks arrive; whichever way
// the transfer ends, that file is closed, so its disk space does not stay taken.
TEST_F(TransferTest, AnEndedTransferHoldsNoUnnamedFile) {
  enum class End { completed, aborted, mismatched, completed_after_a_failed_write };
  for (const End end :
       {End::completed, End::aborted, End::mismatched, End::completed_after_a_failed_write}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Each way of ending uses its own id, "transfer-20" to "transfer-23", and so its own partial
    // area.
    const std::string id = "transfer-2" + std::to_string(static_cast<int>(end));
    const fs::path area = data() / "partials/phone-0001" / id;
    const auto document = make_document(id, "Scan", 10, 4);
    auto announced = document;
    if (end == End::mismatched) {
      // Only the mismatched case announces a digest different from the chunks' content.
      announced.content[0] ^= 1;
    }
    ASSERT_EQ(call(phone_, "POST", "/v1/transfers", announced.start_body()).status, 200);
    for (std::uint64_t i = 0; i < document.total_chunks(); ++i) {
      ASSERT_EQ(put_chunk(document, i).status, 200);
    }
    // Exactly one unnamed file is open for the transfer once all its chunks are in.
    EXPECT_EQ(unnamed_files_open_in(area), 1u);
    const fs::path in_the_way = destination() / (".ruskel-phone-0001_" + id + ".part");
    switch (end) {
      case End::completed:
        EXPECT_EQ(complete(phone_, id).status, 200);
        break;
      case End::aborted:
        EXPECT_EQ(call(phone_, "DELETE", "/v1/transfers/" + id).status, 200);
        break;
      case End::mismatched:
        EXPECT_EQ(complete(phone_, id).status, 422);
        break;
      // The first completion fails 500 against the blocking directory; the second succeeds after
      // the directory is removed.
      case End::completed_after_a_failed_write:
        fs::create_directory(in_the_way);
        EXPECT_EQ(complete(phone_, id).status, 500);
        fs::remove(in_the_way);
        EXPECT_EQ(complete(phone_, id).status, 200);
        break;
    }
    // None of the four ways of ending leaves the unnamed file open.
    EXPECT_EQ(unnamed_files_open_in(area), 0u);
    if (end == End::completed || end == End::completed_after_a_failed_write) {
      EXPECT_EQ(read_text(destination() / "Scan.pdf"),
                std::string(document.content.begin(), document.content.end()));
      // Removing the saved file keeps the next case's "Scan.pdf" from being numbered.
      fs::remove(destination() / "Scan.pdf");
    }
  }
}

TEST_F(TransferTest, DeleteAbortsOrReportsCompletion) {
  const auto document = make_document("transfer-01", "Scan", 10, 4);
  call(phone_, "POST", "/v1/transfers", document.start_body());
  put_chunk(document, 0);
  // A percent-encoded hyphen is looked up as the hyphen.
  auto reply = call(phone_, "DELETE", "/v1/transfers/transfer%2D01");
  // The abort reply gives the transfer id in its decoded form.
  EXPECT_EQ(reply.body, R"({"state":"aborted","transferId":"transfer-01"})");
  EXPECT_FALSE(fs::exists(data() / "partials/phone-0001/transfer-01"));
  // After the abort the transfer is unknown: a second DELETE and further chunks get 404.
  EXPECT_EQ(call(phone_, "DELETE", "/v1/transfers/transfer-01").status, 404);
  EXPECT_EQ(put_chunk(document, 1).status, 404);

  // 3 bytes in chunks of 4 make a single chunk.
  upload(phone_, make_document("transfer-02", "Scan", 3, 4));
  complete(phone_, "transfer-02");
  reply = call(phone_, "DELETE", "/v1/transfers/transfer-02");
  // Deleting a completed transfer does not abort it; it reports completion, and the status stays
  // available.
  EXPECT_EQ(reply.body, R"({"state":"complete","transferId":"transfer-02"})");
  EXPECT_EQ(call(phone_, "GET", "/v1/transfers/transfer-02").status, 200);
}

}  // namespace
}  // namespace ruskel::companion::testing
