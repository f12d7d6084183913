/*
 * Maps each ErrorKind to its wire code, HTTP status and message through a table indexed by the
 * enum's value, and sorts filesystem errors into those kinds. It also builds the replies: compact
 * JSON error bodies, unsigned errors, and replies signed with the request's MAC key over a text
 * that binds the status, the request's nonce and the body's digest.
 */
#include "core/protocol.h"

#include <array>
#include <cerrno>

namespace ruskel::protocol {
namespace {

struct KindInfo {
  std::string_view code;
  std::uint16_t status;
  std::string_view message;
};

// The order must match ErrorKind's declaration order, since info indexes this table by the enum's
// numeric value. Reordering either one gives kinds the wrong code, status and message without any
// error.
constexpr std::array<KindInfo, 18> kKinds{{
    {"bad_request", 400, "The request could not be read."},
    {"unknown_device", 401, "Pair this phone again."},
    {"revoked", 403, "This laptop removed this phone."},
    {"clock_skew", 401, "The phone and laptop clocks disagree."},
    {"bad_body_hash", 400, "The request body did not match its hash."},
    {"bad_signature", 401, "The request signature did not verify."},
    {"replay", 401, "This request was already received."},
    {"pairing_expired", 410, "This code has expired. Show a new code on your laptop."},
    {"pairing_invalid", 401, "This pairing code is not valid."},
    {"transfer_conflict", 409, "A different document already uses this transfer id."},
    {"too_large", 413, "This file is too large."},
    {"folder_unavailable", 503, "The laptop is not accepting scans right now."},
    {"unknown_transfer", 404, "Unknown transfer."},
    {"bad_chunk", 400, "A part of the file could not be decrypted."},
    {"incomplete", 409, "Some parts of the file are missing."},
    {"hash_mismatch", 422, "The file did not match its checksum."},
    {"disk_full", 507, "The laptop is out of disk space."},
    {"internal", 500, "Something went wrong on the laptop."},
}};

const KindInfo& info(ErrorKind kind) {
  // at throws std::out_of_range for a value past the 18 entries, such as an integer cast to
  // ErrorKind.
  return kKinds.at(static_cast<std::size_t>(kind));
}

}  // namespace

std::string_view code(ErrorKind kind) {
  return info(kind).code;
}
std::string_view message(ErrorKind kind) {
  return info(kind).message;
}
std::uint16_t status(ErrorKind kind) {
  return info(kind).status;
}

ErrorKind kind_for_fs_error(const std::error_code& error) {
  // Only these categories carry errno values. A ruskel invalid_data error has value 1, which
  // equals EPERM on Linux, and without this check it would read as folder_unavailable.
  if (error.category() != std::generic_category() && error.category() != std::system_category()) {
    return ErrorKind::internal;
  }
  switch (error.value()) {
    // A missing, denied or read-only destination tells the phone the laptop is not accepting
    // scans, not that something broke.
    case ENOENT:
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::folder_unavailable;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::disk_full;
    default:
      return ErrorKind::internal;
  }
}

Bytes error_body(ErrorKind kind, std::string_view message_text,
                 const std::vector<std::uint64_t>* received) {
  // The ordered object keeps insertion order, so the keys come out as error, message, then
  // received.
  json::Ordered body;
  body["error"] = code(kind);
  body["message"] = message_text;
  if (received != nullptr) {
    body["received"] = *received;
  }
  return to_bytes(json::compact(body));
}

const std::string& ApiRequest::header(const std::string& name) const {
  // The empty string is static so that the returned reference outlives the call.
  static const std::string kEmpty;
  const auto it = headers.find(name);
  return it == headers.end() ? kEmpty : it->second;
}

ApiResponse ApiResponse::error(ErrorKind kind) {
  return ApiResponse{error_body(kind, message(kind)), std::nullopt, protocol::status(kind)};
}

ApiResponse ApiResponse::signed_error(const VerifiedRequest& request, ErrorKind kind) {
  return make_signed(request, protocol::status(kind), error_body(kind, message(kind)));
}

ApiResponse ApiResponse::make_signed(const VerifiedRequest& request, std::uint16_t status_code,
                                     Bytes body) {
  // For status 409 and nonce n1 the signed text is "RUSKEL-RES-1\n409\nn1\n" followed by the hex
  // SHA-256 of the body, so a signature cannot be moved to another request or status.
  const std::string text = "RUSKEL-RES-1\n" + std::to_string(status_code) + "\n" + request.nonce +
                           "\n" + crypto::hex(crypto::sha256(body));
  std::string signature = crypto::sign(request.mac_key, as_bytes(text));
  return ApiResponse{std::move(body), std::move(signature), status_code};
}

ApiResponse ApiResponse::signed_json(const VerifiedRequest& request, const json::Value& value) {
  // Iterating a json::Value object yields its keys sorted, which the ordered copy keeps.
  return signed_json(request, json::Ordered(value));
}

ApiResponse ApiResponse::signed_json(const VerifiedRequest& request, const json::Ordered& value) {
  // Every JSON reply built here has status 200.
  return make_signed(request, 200, to_bytes(json::compact(value)));
}

}  // namespace ruskel::protocol
