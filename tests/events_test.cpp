/*
 * Checks the exact JSON that event_json writes for each CoreEvent variant, that bad UTF-8 in a
 * text field is replaced rather than thrown on, and that push_event keeps call order in an
 * EventList. The expected strings fix the layout byte for byte: the type key first, then each
 * field in declaration order, with no spaces.
 */
#include "core/companion/events.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace ruskel::companion {
namespace {

TEST(EventsTest, EachVariantWritesTypeThenFieldsInOrder) {
  struct Case {
    CoreEvent event;
    std::string json;
  };
  // The array size must equal the number of initialisers. The FileSaved row uses the largest
  // 64-bit unsigned size and a negative time, so both integer ranges must be written exactly. The
  // TransferFailed row checks that an embedded quote is escaped.
  const std::array<Case, 8> cases{{
      {PairingRotated{1700000000123, "failures"},
       R"({"type":"pairingRotated","expiresAtMs":1700000000123,"reason":"failures"})"},
      {PhonePaired{"phone-0001", "Pixel"},
       R"({"type":"phonePaired","phoneId":"phone-0001","phoneName":"Pixel"})"},
      {PhonesChanged{}, R"({"type":"phonesChanged"})"},
      {TransferProgress{"phone-0001", "Pixel", "t-000001", "Scan.pdf", 2, 3, 8, 10},
       R"({"type":"transferProgress","phoneId":"phone-0001","phoneName":"Pixel",)"
       R"("transferId":"t-000001","filename":"Scan.pdf","receivedChunks":2,"totalChunks":3,)"
       R"("bytesReceived":8,"size":10})"},
      {FileSaved{"phone-0001", "Pixel", "t-000001", "Scan.pdf", "/home/u/Scan.pdf", "Documents",
                 18446744073709551615ull, -5},
       R"({"type":"fileSaved","phoneId":"phone-0001","phoneName":"Pixel","transferId":"t-000001",)"
       R"("name":"Scan.pdf","path":"/home/u/Scan.pdf","folderLabel":"Documents",)"
       R"("size":18446744073709551615,"savedAtMs":-5})"},
      {TransferFailed{"Pixel", "Scan.pdf", "hash_mismatch", "Mismatch \"x\""},
       R"({"type":"transferFailed","phoneName":"Pixel","filename":"Scan.pdf",)"
       R"("code":"hash_mismatch","message":"Mismatch \"x\""})"},
      {StatusChanged{}, R"({"type":"statusChanged"})"},
      {ErrorEvent{"Could not save the pairing keys."},
       R"({"type":"error","message":"Could not save the pairing keys."})"},
  }};
  for (const auto& c : cases) {
    // The rows have no names, so the expected JSON labels any failure.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(event_json(c.event), c.json);
  }
}

TEST(EventsTest, TextsKeepUtf8AndReplaceInvalidBytes) {
  // A phone's name reaches events unchecked; writing must never throw.
  EXPECT_EQ(
      event_json(PhonePaired{"phone-0001", "Zoë \xff"}),
      "{\"type\":\"phonePaired\",\"phoneId\":\"phone-0001\",\"phoneName\":\"Zoë \xef\xbf\xbd\"}");
}

TEST(EventsTest, PushEventKeepsCollectionOrder) {
  EventList events;
  push_event(events, StatusChanged{});
  push_event(events, PhonesChanged{});
  ASSERT_EQ(events.size(), 2u);
  // EXPECT_STREQ compares contents, so event_type yields C strings; these tags match the type
  // values that event_json writes in the first test.
  EXPECT_STREQ(event_type(events[0]), "statusChanged");
  EXPECT_STREQ(event_type(events[1]), "phonesChanged");
}

}  // namespace
}  // namespace ruskel::companion
