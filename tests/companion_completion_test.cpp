// The completion under hostile or unlucky conditions: phones that share a transfer id, links
// planted at the part file's name, a crash or a failing data folder between the saved file and its
// record, a destination folder renamed while a document is written into it.

#include <sys/stat.h>

#include <array>
#include <functional>
#include <thread>

#include "core/store/store.h"
#include "tests/companion_fixture.h"

namespace ruskel::companion::testing {
namespace {

// Turns document bytes into a string so they can be compared with read_text.
std::string text_of(const Document& document) {
  return std::string(document.content.begin(), document.content.end());
}

// Lists only the direct children of folder whose names look like part files (".ruskel-" ...
// ".part"). It is used both to see a write in progress and to find leftovers.
std::vector<std::string> part_files_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".ruskel-") && name.ends_with(".part")) {
      found.push_back(name);
    }
  }
  return found;
}

// Fixture that pairs phone_ before each test and can run an action in the middle of a long
// completion.
class CompletionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    pair(phone_);
  }
  // Completes a large document on another thread and runs `during` once its part file is being
  // written; false when the completion ended before that was seen.
  bool while_writing(const std::string& id, const fs::path& folder,
                     const std::function<void()>& during, Reply& completed) {
    // Set by the completion thread once send returns; the polling loop below stops on it.
    std::atomic<bool> finished{false};
    // Captures by reference. completed is written only on this thread and is read by the caller
    // only after the join.
    std::thread completion([&] {
      // Its own nonce: the phone's counter belongs to the test's thread.
      completed = send(phone_.request("POST", "/v1/transfers/" + id + "/complete", {}, now(),
                                      "completion-" + id));
      finished = true;
    });
    // Busy-polls the folder until a part file appears or the completion finishes, whichever comes
    // first.
    bool seen = false;
    while (!seen && !finished) {
      seen = !part_files_in(folder).empty();
    }
    // during runs only after a part file was seen, so it overlaps the write unless the write ended
    // in between.
    if (seen) {
      during();
    }
    // The join comes before the return, so completed is always filled when the caller reads it.
    completion.join();
    return seen;
  }

  // A 48 MiB document (48 << 20), large enough that the completion's write lasts long enough for
  // while_writing to see its part file. It is saved as Big.pdf.
  static Document big_document(const std::string& id) {
    return make_document(id, "Big", 48 << 20, 8 << 20);
  }

  TestPhone phone_{"phone-0001", "Pixel 8"};
};

// Six phones upload different documents under the same id scan-0001 and complete them at the same
// time. Each must save its own bytes and be recorded under its own key.
TEST_F(CompletionTest, PhonesSharingATransferIdEachSaveTheirOwnDocument) {
  constexpr int kPhones = 6;
  std::vector<std::unique_ptr<TestPhone>> phones;
  std::vector<Document> documents;
  for (int p = 0; p < kPhones; ++p) {
    phones.push_back(std::make_unique<TestPhone>("phone-100" + std::to_string(p)));
    pair(*phones.back());
    // The sizes differ by 7 bytes per phone (1 MiB, 1 MiB + 7, ...), so a mix-up between phones
    // shows in the content comparison.
    documents.push_back(
        make_document("scan-0001", "Scan", (1 << 20) + static_cast<std::size_t>(p) * 7, 65536));
    upload(*phones.back(), documents.back());
  }

  std::vector<Reply> replies(kPhones);
  std::vector<std::thread> completions;
  for (int p = 0; p < kPhones; ++p) {
    // p is copied into each thread, and each thread writes only its own slot of replies, so no
    // lock is needed.
    completions.emplace_back([&, p] { replies[p] = complete(*phones[p], "scan-0001"); });
  }
  for (auto& completion : completions) {
    completion.join();
  }

  // Completed records are keyed "<phone id>/<transfer id>", as the lookup below relies on.
  const auto completed = with_state(*engine_, [](CompanionState& s) { return s.completed; });
  for (int p = 0; p < kPhones; ++p) {
    SCOPED_TRACE(p);
    ASSERT_EQ(replies[p].status, 200) << replies[p].body;
    const auto& saved = std::get<FileSaved>(replies[p].events.at(0));
    EXPECT_EQ(read_text(saved.path), text_of(documents[p]));
    const auto& record = completed.at(phones[p]->id() + "/scan-0001");
    EXPECT_EQ(record.saved_as, saved.name);
    EXPECT_EQ(record.sha256, documents[p].sha256_hex());
  }
  // No part file may remain after all the concurrent completions.
  EXPECT_TRUE(part_files_in(destination()).empty());
}

// Links planted at two possible part-file names must not be written through. The file outside and
// Other.pdf keep their content, and the document is saved as Scan.pdf.
TEST_F(CompletionTest, LinksAtThePartFileNameAreNeverFollowed) {
  const auto outside = dir_ / "outside.txt";
  write_text(outside, "outside");
  write_text(destination() / "Other.pdf", "other document");
  const auto document = make_document("transfer-01", "Scan", 10, 4);
  upload(phone_, document);
  // Whatever name the part file takes, a link placed there beforehand is not written through.
  fs::create_symlink(outside, destination() / ".ruskel-transfer-01.part");
  fs::create_symlink(destination() / "Other.pdf",
                     destination() / ".ruskel-phone-0001_transfer-01.part");

  const auto reply = complete(phone_, "transfer-01");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(read_text(outside), "outside");
  EXPECT_EQ(read_text(destination() / "Other.pdf"), "other document");
  EXPECT_EQ(read_text(destination() / "Scan.pdf"), text_of(document));
}

// A dangling link at the wanted name counts as taken. The save moves on to the next numbered name,
// the link stays a link, and its target is never created.
TEST_F(CompletionTest, LinksWhoseTargetIsGoneHoldTheirNames) {
  struct Case {
    std::vector<std::string> links;  // each pointing to a file on a drive not mounted
    std::string saved;
  };
  // In the first case Lighthouse.pdf is a dangling link, so the save becomes "Lighthouse (2).pdf".
  // In the second case both names are taken, so it becomes "(3)".
  const std::array<Case, 2> cases{{
      {{"Lighthouse.pdf"}, "Lighthouse (2).pdf"},
      {{"Lighthouse.pdf", "Lighthouse (2).pdf"}, "Lighthouse (3).pdf"},
  }};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    // Each case starts from an empty destination, so the previous case's files do not shift the
    // numbering.
    fs::remove_all(destination());
    fs::create_directories(destination());
    for (const auto& link : c.links) {
      fs::create_symlink(dir_ / "unmounted" / link, destination() / link);
    }
    const auto id = "transfer-0" + std::to_string(n++);
    const auto document = make_document(id, "Lighthouse.pdf", 10, 4);
    upload(phone_, document);

    const auto reply = complete(phone_, id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find(R"("savedAs":")" + c.saved + "\""), std::string::npos) << reply.body;
    EXPECT_EQ(read_text(destination() / c.saved), text_of(document));
    for (const auto& link : c.links) {
      EXPECT_TRUE(fs::is_symlink(destination() / link)) << link;
      // Checks that the target was not created through the link.
      EXPECT_FALSE(fs::exists(dir_ / "unmounted" / link)) << link;
    }
  }
}

// The document is saved but its record cannot be appended. The next opening must record it, report
// it complete and clear its partial area. A repeated completion must then answer the same name
// without saving a second copy.
TEST_F(CompletionTest, SavedFileWhoseRecordFailedIsRecordedAtTheNextOpening) {
  const auto document = make_document("transfer-01", "Scan", 10, 4);
  upload(phone_, document);
  // completed.jsonl cannot be appended to: the file is saved, its record is not.
  fs::create_directory(data() / "completed.jsonl");
  ASSERT_EQ(complete(phone_, "transfer-01").status, 200);
  // The directory is removed before reopening, so that opening can write the record file there.
  fs::remove(data() / "completed.jsonl");

  open();
  auto reply = call(phone_, "GET", "/v1/transfers/transfer-01");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("state":"complete")"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("savedAs":"Scan.pdf")"), std::string::npos) << reply.body;
  EXPECT_NE(read_text(data() / "completed.jsonl").find(R"("savedAs":"Scan.pdf")"),
            std::string::npos);
  // The partial area of the recorded transfer is gone after the opening.
  EXPECT_FALSE(fs::exists(data() / "partials/phone-0001/transfer-01"));

  // Completing an already recorded transfer answers the recorded name instead of saving again.
  reply = complete(phone_, "transfer-01");
  EXPECT_NE(reply.body.find(R"("savedAs":"Scan.pdf")"), std::string::npos) << reply.body;
  EXPECT_FALSE(fs::exists(destination() / "Scan (2).pdf"));
  // After yet another opening, GET returns exactly the completion's reply body, which shows the
  // record was kept on disk.
  open();
  EXPECT_EQ(call(phone_, "GET", "/v1/transfers/transfer-01").body, reply.body);
}

// The partial chunks are put back as if the process died before clearing them. After reopening,
// the completion must still recognise Scan.pdf as this document instead of saving Scan (2).pdf.
TEST_F(CompletionTest, CrashAfterTheRenameRecordsTheSavedFileOnce) {
  const auto document = make_document("transfer-01", "Scan", 10, 4);
  upload(phone_, document);
  fs::create_directory(data() / "completed.jsonl");
  ASSERT_EQ(complete(phone_, "transfer-01").status, 200);
  fs::remove(data() / "completed.jsonl");
  // The process dies before it records anything: the chunks are still there, the file is saved.
  const auto area = data() / "partials/phone-0001/transfer-01";
  // Each chunk is written as "<index>.chunk" in the transfer's area, holding that chunk's plain
  // bytes.
  for (std::uint64_t i = 0; i < document.total_chunks(); ++i) {
    const auto chunk = document.chunk(i);
    write_text(area / (std::to_string(i) + ".chunk"), std::string(chunk.begin(), chunk.end()));
  }

  open();
  const auto reply = complete(phone_, "transfer-01");
  EXPECT_NE(reply.body.find(R"("savedAs":"Scan.pdf")"), std::string::npos) << reply.body;
  EXPECT_FALSE(fs::exists(destination() / "Scan (2).pdf"));
  // Scan.pdf keeps exactly the document's content.
  EXPECT_EQ(read_text(destination() / "Scan.pdf"), text_of(document));
}

// The file at the saved name no longer matches the document, so the opening must not record the
// transfer. A fresh upload then saves beside the file as Scan (2).pdf.
TEST_F(CompletionTest, SavedFileChangedBeforeTheOpeningIsNotTakenForTheDocument) {
  const auto document = make_document("transfer-01", "Scan", 10, 4);
  upload(phone_, document);
  const auto area = data() / "partials/phone-0001/transfer-01";
  fs::create_directory(data() / "completed.jsonl");
  ASSERT_EQ(complete(phone_, "transfer-01").status, 200);
  fs::remove(data() / "completed.jsonl");
  // The user replaced the file before the companion ran again.
  write_text(destination() / "Scan.pdf", "another document!");

  // Scan.pdf now holds other bytes, so the opening writes no record for transfer-01.
  open();
  EXPECT_EQ(read_text(data() / "completed.jsonl").find("transfer-01"), std::string::npos);
  // The transfer is uploaded and completed again. Scan.pdf is occupied by the other content, so
  // the next name is used.
  upload(phone_, document);
  const auto reply = complete(phone_, "transfer-01");
  EXPECT_NE(reply.body.find(R"("savedAs":"Scan (2).pdf")"), std::string::npos) << reply.body;
  EXPECT_EQ(read_text(destination() / "Scan (2).pdf"), text_of(document));
  // A successful completion clears the transfer's partial area.
  EXPECT_FALSE(fs::exists(area));
}

// The destination folder is renamed while a part file is being written. The completion may succeed
// or answer 503, but no part file may remain in the moved folder.
TEST_F(CompletionTest, FolderRenamedDuringTheWriteLeavesNoPartFile) {
  // Repeated until one rename fell inside a write.
  const auto moved = dir_ / "docs" / "Moved";
  bool renamed = false;
  // Up to 20 attempts; the loop ends at the first attempt whose rename overlapped a write.
  for (int attempt = 0; attempt < 20 && !renamed; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto id = "transfer-" + std::to_string(100 + attempt);
    const auto document = big_document(id);
    // Recreated each time because a missed attempt removed it.
    fs::create_directories(destination());
    upload(phone_, document);
    Reply reply;
    renamed = while_writing(
        id, destination(), [&] { fs::rename(destination(), moved); }, reply);
    // The completion finished before a part file was seen. The destination is cleared and the next
    // attempt uses a new id.
    if (!renamed) {
      fs::remove_all(destination());
      continue;
    }
    // Both outcomes are accepted; the part-file check below is what must hold.
    EXPECT_TRUE(reply.status == 200 || reply.status == 503) << reply.body;
    EXPECT_TRUE(part_files_in(moved).empty());
    if (reply.status == 200) {
      // On success the file is found in the folder under its new name.
      EXPECT_EQ(read_text(moved / "Big.pdf"), text_of(document));
    }
  }
  EXPECT_TRUE(renamed) << "no rename fell inside a write";
}

// A GET or DELETE sent while a completion is writing must wait for it and answer the completed
// state. The DELETE must not undo the completion.
TEST_F(CompletionTest, RequestsThatWaitedForACompletionAnswerItsOutcome) {
  struct Case {
    std::string method;
    std::string expected;
  };
  const std::array<Case, 2> cases{{
      {"GET", R"("state":"complete")"},
      {"DELETE", R"({"state":"complete","transferId":)"},
  }};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Ids 200 and up, one per case, so the cases do not share a transfer.
    const auto id = "transfer-" + std::to_string(200 + n++);
    upload(phone_, big_document(id));
    Reply waited;
    Reply completed;
    // The waiting request is sent from the test thread while the completion thread writes the part
    // file.
    const bool overlapped = while_writing(
        id, destination(), [&] { waited = call(phone_, c.method, "/v1/transfers/" + id); },
        completed);
    ASSERT_EQ(completed.status, 200) << completed.body;
    if (!overlapped) {
      continue;  // nothing waited: the outcome is plain
    }
    EXPECT_EQ(waited.status, 200);
    EXPECT_NE(waited.body.find(c.expected), std::string::npos) << waited.body;
    // After the waiting request, the transfer still reads as complete.
    EXPECT_NE(call(phone_, "GET", "/v1/transfers/" + id).body.find(R"("state":"complete")"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace ruskel::companion::testing
