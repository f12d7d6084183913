/*
 * Checks how the protocol layer builds replies: the fixed table from each ErrorKind to an HTTP
 * status and JSON body, the received list added to incomplete errors, the mapping of file-system
 * error codes onto three kinds, and signed replies that a test phone holding the same MAC key can
 * verify. A signature fails at the phone if the status or the nonce differs. ApiRequest::header
 * returns an empty string for a missing header.
 */
#include "core/protocol.h"

#include <array>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_phone.h"

namespace ruskel::protocol {
namespace {

// Copies reply bytes into a string so bodies can be compared with JSON text.
std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(ProtocolTest, ErrorTableGivesCodeStatusAndBody) {
  struct Case {
    ErrorKind kind;
    std::uint16_t status;
    std::string body;
  };
  // Unsigned error replies carry no signature, and each body is compact JSON with error before
  // message. Several kinds share a status; 401 serves unknown_device, clock_skew, bad_signature,
  // replay and pairing_invalid, so only the error field tells them apart.
  const std::array<Case, 18> cases{{
      {ErrorKind::bad_request, 400,
       R"({"error":"bad_request","message":"The request could not be read."})"},
      {ErrorKind::unknown_device, 401,
       R"({"error":"unknown_device","message":"Pair this phone again."})"},
      {ErrorKind::revoked, 403,
       R"({"error":"revoked","message":"This laptop removed this phone."})"},
      {ErrorKind::clock_skew, 401,
       R"({"error":"clock_skew","message":"The phone and laptop clocks disagree."})"},
      {ErrorKind::bad_body_hash, 400,
       R"({"error":"bad_body_hash","message":"The request body did not match its hash."})"},
      {ErrorKind::bad_signature, 401,
       R"({"error":"bad_signature","message":"The request signature did not verify."})"},
      {ErrorKind::replay, 401,
       R"({"error":"replay","message":"This request was already received."})"},
      {ErrorKind::pairing_expired, 410,
       R"({"error":"pairing_expired","message":"This code has expired. Show a new code on your laptop."})"},
      {ErrorKind::pairing_invalid, 401,
       R"({"error":"pairing_invalid","message":"This pairing code is not valid."})"},
      {ErrorKind::transfer_conflict, 409,
       R"({"error":"transfer_conflict","message":"A different document already uses this transfer id."})"},
      {ErrorKind::too_large, 413, R"({"error":"too_large","message":"This file is too large."})"},
      {ErrorKind::folder_unavailable, 503,
       R"({"error":"folder_unavailable","message":"The laptop is not accepting scans right now."})"},
      {ErrorKind::unknown_transfer, 404,
       R"({"error":"unknown_transfer","message":"Unknown transfer."})"},
      {ErrorKind::bad_chunk, 400,
       R"({"error":"bad_chunk","message":"A part of the file could not be decrypted."})"},
      {ErrorKind::incomplete, 409,
       R"({"error":"incomplete","message":"Some parts of the file are missing."})"},
      {ErrorKind::hash_mismatch, 422,
       R"({"error":"hash_mismatch","message":"The file did not match its checksum."})"},
      {ErrorKind::disk_full, 507,
       R"({"error":"disk_full","message":"The laptop is out of disk space."})"},
      {ErrorKind::internal, 500,
       R"({"error":"internal","message":"Something went wrong on the laptop."})"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = ApiResponse::error(c.kind);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(text(reply.body), c.body);
    EXPECT_FALSE(reply.signature.has_value());
  }
}

TEST(ProtocolTest, IncompleteBodyListsReceived) {
  // The chunk indexes passed by pointer are written as a received array after message.
  const std::vector<std::uint64_t> received{0, 1, 3};
  EXPECT_EQ(
      text(error_body(ErrorKind::incomplete, message(ErrorKind::incomplete), &received)),
      R"({"error":"incomplete","message":"Some parts of the file are missing.","received":[0,1,3]})");
}

TEST(ProtocolTest, FileSystemErrorsMapToThreeKinds) {
  struct Case {
    std::error_code error;
    ErrorKind kind;
  };
  // The same errno maps the same way from the generic and the system categories. Missing,
  // forbidden or read-only folders become folder_unavailable; space and quota errors become
  // disk_full. Other codes become internal, including an Errc that is not a file-system error.
  const std::array<Case, 8> cases{{
      {{ENOENT, std::generic_category()}, ErrorKind::folder_unavailable},
      {{EACCES, std::system_category()}, ErrorKind::folder_unavailable},
      {{EPERM, std::generic_category()}, ErrorKind::folder_unavailable},
      {{EROFS, std::generic_category()}, ErrorKind::folder_unavailable},
      {{ENOSPC, std::generic_category()}, ErrorKind::disk_full},
      {{EDQUOT, std::generic_category()}, ErrorKind::disk_full},
      {{ENAMETOOLONG, std::generic_category()}, ErrorKind::internal},
      {make_error_code(std::errc::io_error), ErrorKind::internal},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(kind_for_fs_error(c.error), c.kind);
  }
  EXPECT_EQ(kind_for_fs_error(make_error_code(Errc::invalid_data)), ErrorKind::internal);
}

TEST(ProtocolTest, SignedReplyVerifiesAtThePhoneAndCoversStatusNonceAndBody) {
  testing::TestPhone phone("phone-0001");
  // The phone and the request hold the same 64-byte key, every byte 7, so a reply signed for this
  // request must verify at the phone.
  std::array<std::uint8_t, 64> keys{};
  keys.fill(7);
  phone.set_keys(keys);
  VerifiedRequest request{"phone-0001", "Pixel", "nonce-1", {}, {}};
  request.mac_key.fill(7);

  const auto reply = ApiResponse::signed_json(request, json::Value{{"ok", true}, {"a", 1}});
  EXPECT_EQ(text(reply.body), R"({"a":1,"ok":true})");  // map replies: ascending key order
  ASSERT_TRUE(reply.signature.has_value());
  EXPECT_EQ(reply.signature->size(), 43u);
  // The same signature must fail when the phone checks it against another status or another nonce.
  EXPECT_TRUE(phone.verify_reply(200, "nonce-1", reply.body, *reply.signature));
  EXPECT_FALSE(phone.verify_reply(404, "nonce-1", reply.body, *reply.signature));
  EXPECT_FALSE(phone.verify_reply(200, "nonce-2", reply.body, *reply.signature));

  // signed_error keeps the table's status for the kind and signs with the request's nonce.
  const auto error = ApiResponse::signed_error(request, ErrorKind::revoked);
  EXPECT_EQ(error.status, 403);
  EXPECT_TRUE(phone.verify_reply(403, "nonce-1", error.body, *error.signature));
}

TEST(ProtocolTest, HeaderReadsEmptyWhenAbsent) {
  // Looking up a header that is not present yields an empty string, not a failure.
  ApiRequest request{"GET", "/", {}, {{"x-ruskel-phone", "p"}}};
  EXPECT_EQ(request.header("x-ruskel-phone"), "p");
  EXPECT_EQ(request.header("x-ruskel-nonce"), "");
}

}  // namespace
}  // namespace ruskel::protocol
