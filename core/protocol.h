#pragma once

// The phone API's request and reply types, its error table and the signing of replies. The
// dispatcher (Companion::handle) works on these; the HTTP bridge only converts them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/json.h"

namespace ruskel::protocol {

// Request body limit of the HTTP bridge: one chunk of 8 MiB plus its nonce, tag and slack.
inline constexpr std::size_t kBodyLimit = 8392704;

// The phone API's failures, in their fixed order.
enum class ErrorKind : std::uint8_t {
  bad_request,
  unknown_device,
  revoked,
  clock_skew,
  bad_body_hash,
  bad_signature,
  replay,
  pairing_expired,
  pairing_invalid,
  transfer_conflict,
  too_large,
  folder_unavailable,
  unknown_transfer,
  bad_chunk,
  incomplete,
  hash_mismatch,
  disk_full,
  internal,
};

std::string_view code(ErrorKind kind);
std::string_view message(ErrorKind kind);
std::uint16_t status(ErrorKind kind);

// How a failed write to the data directory or the destination folder is told to the phone.
ErrorKind kind_for_fs_error(const std::error_code& error);

// {"error":…,"message":…[,"received":[…]]}, compact.
Bytes error_body(ErrorKind kind, std::string_view message,
                 const std::vector<std::uint64_t>* received = nullptr);

struct ApiRequest {
  std::string method;
  std::string path;
  Bytes body;
  std::map<std::string, std::string> headers;  // lower-case names, one value each
  // The body's SHA-256 when whoever read the body computed it while the bytes arrived; absent,
  // verification computes it.
  std::optional<crypto::Digest> body_sha256{};

  // The value, or the empty text when the header is absent.
  const std::string& header(const std::string& name) const;
};

// A request that passed (or got far enough in) verification: what its reply is signed with.
struct VerifiedRequest {
  std::string phone_id;
  std::string phone_name;
  std::string nonce;
  crypto::Key32 mac_key{};
  crypto::Key32 chunk_key{};
};

struct ApiResponse {
  ApiResponse(Bytes body_bytes = {}, std::optional<std::string> signature_text = std::nullopt,
              std::uint16_t status_code = 200)
      : body(std::move(body_bytes)), signature(std::move(signature_text)), status(status_code) {}

  Bytes body;
  std::optional<std::string> signature;  // x-ruskel-sig; absent for unsigned replies
  std::uint16_t status = 200;
  // Work the reply need not wait for, run once it was sent; it never throws.
  std::function<void()> after_reply;

  // Unsigned error reply with the kind's message and status.
  static ApiResponse error(ErrorKind kind);
  static ApiResponse signed_error(const VerifiedRequest& request, ErrorKind kind);
  // The reply signed over "RUSKEL-RES-1", the status, the request's nonce and the body digest.
  static ApiResponse make_signed(const VerifiedRequest& request, std::uint16_t status, Bytes body);
  // Status 200 with the value as compact JSON. A json::Value map writes its keys in ascending
  // byte order; a json::Ordered value keeps its own order.
  static ApiResponse signed_json(const VerifiedRequest& request, const json::Value& value);
  static ApiResponse signed_json(const VerifiedRequest& request, const json::Ordered& value);
};

}  // namespace ruskel::protocol
