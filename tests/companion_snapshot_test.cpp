/*
 * Checks the engine's snapshot: the key order a fresh engine serializes, how folder trouble and
 * pausing set the status, and how phones, recent transfers and transfers in progress are filtered
 * and ordered. State is built through real pairing and transfer calls and then adjusted in
 * CompanionState to set timestamps or revocation.
 */
#include "tests/companion_fixture.h"

namespace ruskel::companion::testing {
namespace {

using SnapshotTest = EngineTest;

TEST_F(SnapshotTest, FreshEngineWritesEveryKeyInOrder) {
  // The whole string is compared, so any change in key order or default value fails.
  EXPECT_EQ(engine_->snapshot().serialize(),
            R"({"companionId":")" + engine_->companion_id() +
                R"(","displayName":"Office Mac","folder":")" + destination().string() +
                R"(","folderLabel":")" + destination().string() +
                R"(","folderState":"ok","status":"ready","paused":false,"onboarded":false,)"
                R"("openAtLogin":false,"phones":[],"recent":[],"receiving":[],)"
                R"("secretStore":"file","platform":"macos","version":"0.1.0"})");
}

TEST_F(SnapshotTest, StatusFollowsTheFolderBeforePausing) {
  engine_->set_paused(true);
  EXPECT_EQ(engine_->snapshot().status, "paused");
  fs::remove(destination());
  auto snap = engine_->snapshot();
  // A missing folder outranks pausing in the status.
  EXPECT_EQ(snap.status, "folder_unavailable");
  EXPECT_EQ(folder_state_text(snap.folder_state), std::string("missing"));
  write_text(destination(), "a file");
  EXPECT_EQ(engine_->snapshot().folder_state, FolderState::not_a_folder);
  fs::remove(destination());
  fs::create_directory(destination());
  // Read and execute without write reports read_only.
  fs::permissions(destination(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(engine_->snapshot().folder_state, FolderState::read_only);
  fs::permissions(destination(), fs::perms::owner_write);
  // Write without read still reports ok.
  EXPECT_EQ(folder_state(destination()), FolderState::ok);
  // Full owner permissions are put back so the folder can be cleaned up.
  fs::permissions(destination(), fs::perms::owner_all);
}

TEST_F(SnapshotTest, PhonesRecentAndReceivingAreFilteredAndSorted) {
  TestPhone seen_long_ago("phone-000a", "A"), paired_now("phone-000b", "B"),
      seen_now("phone-000c", "C"), revoked("phone-000d", "D");
  // a and c are paired a day before kStartMs.
  set_now(kStartMs - 86400000);
  pair(seen_long_ago);
  pair(seen_now);
  set_now(kStartMs);
  // Moving the clock a day ahead left the earlier offer expired, so a fresh one is made at the new
  // time.
  with_state(*engine_, [&](CompanionState& s) { rotate_offer(s, now(), false); });
  pair(paired_now);
  pair(revoked);
  call(seen_now, "GET", "/v1/status");
  // d is revoked, so it drops from the list. b has no last-seen time, so its pairing time kStartMs
  // - 1 is used instead.
  with_state(*engine_, [](CompanionState& s) {
    s.pairings.at("phone-000d").meta.revoked = true;
    s.pairings.at("phone-000b").meta.last_seen_at_ms.reset();
    s.pairings.at("phone-000b").meta.paired_at_ms = kStartMs - 1;
  });

  upload(seen_now, make_document("transfer-01", "Done", 3, 4));
  complete(seen_now, "transfer-01");
  // With the saved file gone, the recent entry is reported with exists false.
  fs::remove(destination() / "Done.pdf");
  call(seen_now, "POST", "/v1/transfers", make_document("transfer-02", "Older", 3, 4).start_body());
  advance(1000);
  call(seen_now, "POST", "/v1/transfers", make_document("transfer-03", "Newer", 3, 4).start_body());
  advance(119999 - 1000);  // transfer-02 is now 119999 ms old: still shown

  auto snap = engine_->snapshot();
  std::vector<std::string> phones;
  for (const auto& phone : snap.phones)
    phones.push_back(phone.phone_id);
  // Revoked phones are left out. The rest are newest first by last seen, or by pairing time where
  // never seen: c (now), b (kStartMs - 1), a (a day ago).
  EXPECT_EQ(phones, (std::vector<std::string>{"phone-000c", "phone-000b", "phone-000a"}));
  ASSERT_EQ(snap.recent.size(), 1u);
  EXPECT_FALSE(snap.recent[0].exists);
  ASSERT_EQ(snap.receiving.size(), 2u);
  EXPECT_EQ(snap.receiving[0].transfer_id, "transfer-03");
  EXPECT_EQ(snap.receiving[0].filename, "Newer.pdf");
  EXPECT_EQ(snap.receiving[0].phone_name, "C");
  const auto json = snap.serialize();
  EXPECT_NE(json.find(R"({"phoneId":"phone-000b","phoneName":"B","platform":"android",)"
                      R"("pairedAtMs":1699999999999,"lastSeenAtMs":null})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("transferId":"transfer-01","exists":false})"), std::string::npos);
  EXPECT_NE(json.find(R"({"transferId":"transfer-03","phoneName":"C","filename":"Newer.pdf",)"
                      R"("receivedChunks":0,"totalChunks":1,"updatedAtMs":)"),
            std::string::npos);

  advance(1);  // 120000 ms: drops out, but stays resumable
  snap = engine_->snapshot();
  ASSERT_EQ(snap.receiving.size(), 1u);
  EXPECT_EQ(snap.receiving[0].transfer_id, "transfer-03");
  EXPECT_EQ(call(seen_now, "GET", "/v1/transfers/transfer-02").status, 200);
}

TEST_F(SnapshotTest, APhoneWaitingForItsKeysIsListedAsPairingsJsonKnowsIt) {
  TestPhone phone("phone-0001", "Pixel 8", "android");
  const std::int64_t paired_at = now();
  keychain_ = std::make_shared<ruskel::testing::MemoryKeychain>();
  open();
  pair(phone);
  const auto document = make_document("transfer-0001", "Lease.pdf", 2048, 1024);
  ASSERT_EQ(call(phone, "POST", "/v1/transfers", document.start_body()).status, 200);
  // With the keychain locked on reopen, the phone's keys cannot be read.
  keychain_->locked = true;
  open();
  const auto snap = engine_->snapshot();
  ASSERT_EQ(snap.phones.size(), 1u);
  EXPECT_EQ(snap.phones[0].phone_id, "phone-0001");
  EXPECT_EQ(snap.phones[0].phone_name, "Pixel 8");
  EXPECT_EQ(snap.phones[0].platform, "android");
  EXPECT_EQ(snap.phones[0].paired_at_ms, paired_at);
  // Both times come from pairings.json. The phone was last seen when it paired, at the same clock
  // value.
  EXPECT_EQ(snap.phones[0].last_seen_at_ms, paired_at);
  ASSERT_EQ(snap.receiving.size(), 1u);
  EXPECT_EQ(snap.receiving[0].phone_name, "Pixel 8");
}

TEST_F(SnapshotTest, BusyTransferIsLeftOut) {
  TestPhone phone("phone-0001");
  pair(phone);
  call(phone, "POST", "/v1/transfers", make_document("transfer-01", "A", 3, 4).start_body());
  const auto handle = with_state(
      *engine_, [](CompanionState& s) { return s.partials.at("phone-0001/transfer-01").transfer; });
  {
    // While another holder has the transfer's mutex, the snapshot leaves the transfer out instead
    // of waiting for it.
    std::lock_guard busy(handle->mutex);
    EXPECT_TRUE(engine_->snapshot().receiving.empty());
  }
  EXPECT_EQ(engine_->snapshot().receiving.size(), 1u);
}

}  // namespace
}  // namespace ruskel::companion::testing
