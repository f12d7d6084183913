/*
 * Tests the engine's setting changes and how it announces them: pausing, renaming, changing the
 * folder, removing phones, sweeping stale partial transfers, and the order in which pairings are
 * saved. Listeners registered with add_listener record each CoreEvent. Several tests read the
 * saved JSON from inside the listener to show the file is written before the event goes out. The
 * fake clock sets the seven-day stale boundary and the keychain retry interval exactly.
 */
#include <array>
#include <functional>

#include "tests/companion_fixture.h"

namespace ruskel::companion::testing {
namespace {

using SettingsTest = EngineTest;

TEST_F(SettingsTest, PausingAlwaysSavesAndReports) {
  std::vector<std::string> seen;
  engine_->add_listener([&](const CoreEvent& event) { seen.push_back(event_json(event)); });
  // Both calls set the same value. config.json is deleted before each one, and each recreates it
  // and sends one statusChanged, so an unchanged value is still saved and reported.
  for (const bool paused : {true, true}) {
    fs::remove(data() / "config.json");
    engine_->set_paused(paused);
    EXPECT_NE(read_text(data() / "config.json").find("\"paused\": true"), std::string::npos);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"type":"statusChanged"})",
                                            R"({"type":"statusChanged"})"}));
}

// A listener that reads the saved files when the event arrives finds the change already there.
TEST_F(SettingsTest, ChangesAreSavedBeforeTheirEventGoesOut) {
  TestPhone phone("phone-0001");
  pair(phone);
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string file;
    // Text searched for in the file, not the whole file.
    std::string saved;  // what the file holds once the change is saved
    std::string event;
  };
  const fs::path elsewhere = dir_ / "elsewhere";
  const std::vector<Case> cases{
      {"pause", [&] { engine_->set_paused(true); }, "config.json", "\"paused\": true",
       "statusChanged"},
      {"toggle pause", [&] { engine_->toggle_paused(); }, "config.json", "\"paused\": false",
       "statusChanged"},
      {"rename", [&] { engine_->set_display_name("Lab"); }, "config.json",
       "\"displayName\": \"Lab\"", "statusChanged"},
      {"folder", [&] { engine_->set_folder(elsewhere); }, "config.json",
       "\"folder\": \"" + elsewhere.string() + "\"", "statusChanged"},
      {"remove phone", [&] { EXPECT_EQ(engine_->remove_phone(phone.id()), PhoneRemoval::removed); },
       "pairings.json", "\"revoked\": true", "phonesChanged"},
  };
  // Points at the running case so the listener knows which file and text to look for. It is set
  // before each change runs.
  const Case* current = nullptr;
  std::vector<std::string> seen;
  engine_->add_listener([&](const CoreEvent& event) {
    // The file is read at the moment the event arrives. Seeing the new value there proves the save
    // came first.
    const bool saved = read_text(data() / current->file).find(current->saved) != std::string::npos;
    seen.push_back(std::string(event_type(event)) + (saved ? " after saving" : " before saving"));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    seen.clear();
    c.change();
    EXPECT_EQ(seen, std::vector<std::string>{c.event + " after saving"});
  }
}

// What finds nothing to act on saves nothing and announces nothing.
TEST_F(SettingsTest, OperationsThatFindNothingChangeNothing) {
  // blocker is a plain file, so no folder can be created beneath it.
  write_text(dir_ / "blocker", "x");
  engine_->set_folder(dir_ / "blocker" / "Scans");
  std::vector<std::string> seen;
  engine_->add_listener([&](const CoreEvent& event) { seen.push_back(event_type(event)); });
  const auto config_before = read_text(data() / "config.json");

  EXPECT_EQ(engine_->remove_phone("phone-0009"), PhoneRemoval::not_paired);
  // Removing an unknown phone does not even create pairings.json.
  EXPECT_FALSE(fs::exists(data() / "pairings.json"));

  EXPECT_FALSE(engine_->create_folder());
  EXPECT_FALSE(fs::exists(dir_ / "blocker" / "Scans"));

  EXPECT_EQ(engine_->recent_file_path("transfer-01"), std::nullopt);
  // Across all three calls config.json is unchanged and no event is sent.
  EXPECT_EQ(read_text(data() / "config.json"), config_before);
  EXPECT_TRUE(seen.empty());
}

TEST_F(SettingsTest, EmitCallsEveryListenerPerEventInOrderAndAllowsCallbacks) {
  std::vector<std::string> calls;
  engine_->add_listener([&](const CoreEvent& event) {
    calls.push_back(std::string("1:") + event_type(event));
    (void)engine_->snapshot();  // a listener may call back into the engine
  });
  engine_->add_listener(
      [&](const CoreEvent& event) { calls.push_back(std::string("2:") + event_type(event)); });
  // An empty list calls no listener.
  engine_->emit({});
  EXPECT_TRUE(calls.empty());
  engine_->emit({PhonesChanged{}, StatusChanged{}});
  // Events go out one at a time, each to every listener in the order they were added.
  EXPECT_EQ(calls, (std::vector<std::string>{"1:phonesChanged", "2:phonesChanged",
                                             "1:statusChanged", "2:statusChanged"}));
}

TEST_F(SettingsTest, PairingsAreSavedByPairingTime) {
  // With no pairings the file holds just [].
  with_state(*engine_, [&](CompanionState& s) { save_pairings(*engine_, s); });
  EXPECT_EQ(read_text(data() / "pairings.json"), "[]");
  // By id, a comes before b. Their pairing times below are set the other way round, so the file
  // order shows which key sorts.
  TestPhone late("phone-000a"), early("phone-000b");
  pair(late);
  pair(early);
  with_state(*engine_, [&](CompanionState& s) {
    s.pairings.at("phone-000a").meta.paired_at_ms = 1000;
    s.pairings.at("phone-000b").meta.paired_at_ms = 500;
    s.pairings.at("phone-000b").meta.last_seen_at_ms.reset();
    save_pairings(*engine_, s);
  });
  const auto text = read_text(data() / "pairings.json");
  EXPECT_LT(text.find("phone-000b"), text.find("phone-000a"));
  EXPECT_NE(text.find("\"lastSeenAtMs\": null"), std::string::npos);
  // The saved file has no trailing newline.
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST_F(SettingsTest, APhoneWaitingForItsKeysCanBeRemoved) {
  keychain_ = std::make_shared<ruskel::testing::MemoryKeychain>();
  open();
  TestPhone phone("phone-0001");
  pair(phone);
  const auto document = make_document("transfer-0001", "Lease.pdf", 2048, 1024);
  ASSERT_EQ(call(phone, "POST", "/v1/transfers", document.start_body()).status, 200);
  // Reopening with a locked keychain leaves the phone waiting for its keys.
  keychain_->locked = true;
  open();
  std::vector<std::string> seen;
  engine_->add_listener([&](const CoreEvent& event) { seen.push_back(event_type(event)); });

  EXPECT_EQ(engine_->remove_phone(phone.id()), PhoneRemoval::removed);
  EXPECT_EQ(seen, std::vector<std::string>{"phonesChanged"});
  EXPECT_TRUE(engine_->snapshot().phones.empty());
  EXPECT_NE(read_text(data() / "pairings.json").find("\"revoked\": true"), std::string::npos);
  EXPECT_FALSE(fs::exists(data() / "partials" / phone.id()));
  EXPECT_TRUE(with_state(*engine_, [](CompanionState& s) { return s.partials.empty(); }));

  // Once its keys can be read, it is told what any removed phone is told.
  keychain_->locked = false;
  // Unlocking alone is not enough: the phone still gets 500 until the waiting phones are retried.
  EXPECT_EQ(call(phone, "GET", "/v1/status").status, 500);
  // Moves the clock past the retry interval, and the one waiting phone is retried.
  advance(kWaitingKeysRetryMs);
  EXPECT_EQ(engine_->retry_waiting_phones(), 1u);
  const auto reply = call(phone, "GET", "/v1/status");
  // A removed phone gets a signed 403.
  EXPECT_EQ(reply.status, 403);
  EXPECT_TRUE(reply.signature);
}

TEST_F(SettingsTest, RemovingAPhonesPartialsMatchesWholeIdsOnly) {
  // Ids too short for a phone folder still close their own transfers, and only those.
  const auto add = [&](const std::string& phone, const std::string& transfer) {
    // Creates a partial-transfer folder and registers it in state under transfer_key(phone,
    // transfer), as a real upload would.
    const fs::path area = data() / "partials" / phone / transfer;
    fs::create_directories(area);
    PartialTransfer record;
    record.phone_id = phone;
    record.dir = area;
    record.updated_at_ms = now();
    auto handle = PartialTransfer::new_shared(record);
    with_state(*engine_, [&](CompanionState& s) {
      s.partials.emplace(transfer_key(phone, transfer), PartialEntry{{}, handle});
    });
    return handle;
  };
  const auto own = add("abc", "transfer-01");
  // abc is a prefix of abcd. Removing abc must not touch abcd's transfer.
  const auto other = add("abcd", "transfer-01");
  with_state(*engine_, [](CompanionState& s) { s.pairings["abc"].meta.phone_id = "abc"; });
  EXPECT_EQ(engine_->remove_phone("abc"), PhoneRemoval::removed);
  EXPECT_TRUE(own->transfer.closed);
  EXPECT_FALSE(other->transfer.closed);
  EXPECT_FALSE(fs::exists(data() / "partials/abc/transfer-01"));
  EXPECT_TRUE(fs::exists(data() / "partials/abc"));  // no folder removal for such an id
  EXPECT_TRUE(fs::exists(data() / "partials/abcd/transfer-01"));
  EXPECT_EQ(with_state(*engine_, [](CompanionState& s) { return s.partials.size(); }), 1u);
}

TEST_F(SettingsTest, SweepClosesOnlyTransfersOlderThanSevenDays) {
  TestPhone phone("phone-0001");
  pair(phone);
  struct Case {
    std::string id;
    std::int64_t age_ms;
    bool closed;
  };
  const std::array<Case, 3> cases{{
      {"transfer-01", 604800000, false},
      {"transfer-02", 604800001, true},
      {"transfer-03", -5000, false},  // the clock went back: never stale
  }};
  for (const auto& c : cases) {
    // Each transfer is started with the clock set back by its age. The negative age puts
    // transfer-03 in the future.
    set_now(kStartMs - c.age_ms);
    with_state(*engine_, [&](CompanionState& s) { rotate_offer(s, now(), false); });
    ASSERT_EQ(
        call(phone, "POST", "/v1/transfers", make_document(c.id, "x", 3, 4).start_body()).status,
        200);
  }
  set_now(kStartMs);
  // Only transfer-02 is closed by the sweep.
  EXPECT_EQ(engine_->sweep_stale_partials(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(fs::exists(data() / "partials/phone-0001" / c.id), !c.closed);
    // A swept transfer is gone for the phone as well (404).
    EXPECT_EQ(call(phone, "GET", "/v1/transfers/" + c.id).status, c.closed ? 404 : 200);
  }
}

}  // namespace
}  // namespace ruskel::companion::testing
