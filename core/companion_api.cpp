// The phone API's dispatcher: hello, pairing, the verification chain, routing and the routes
// that live here (status, unpair, reading and aborting a transfer).

#include <cassert>
#include <cmath>
#include <exception>

#include "core/companion.h"
#include "core/filename.h"
#include "core/log.h"
#include "core/util.h"

namespace ruskel::companion {
namespace {

using protocol::ApiRequest;
using protocol::ApiResponse;
using protocol::ErrorKind;
using protocol::VerifiedRequest;
using OrderedJson = json::Ordered;

auto logger() {
  return log::get("ruskel_core::companion");
}

// Upper-cases only the ASCII letters a to z and leaves every other byte as it is, so "get" or
// "Post" match the "GET" and "POST" literals in dispatch, route and transfer_route.
std::string upper_ascii(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

// Whether the phone's time lies within kMaxClockSkewMs of now.
bool time_in_window(const std::string& time, std::int64_t now) {
  // The text is trimmed of white space and parsed as a decimal. A missing, non-numeric or
  // non-finite time fails, and so does a time more than kMaxClockSkewMs before or after `now`.
  const auto phone_time = util::parse_decimal(util::trim_chars(time, util::is_white_space));
  return phone_time && std::isfinite(*phone_time) &&
         std::fabs(static_cast<double>(now) - *phone_time) <= static_cast<double>(kMaxClockSkewMs);
}

// Refuses an empty nonce and one longer than kMaxNonceBytes.
bool nonce_well_formed(const std::string& nonce) {
  return !nonce.empty() && nonce.size() <= kMaxNonceBytes;
}

// Whether a request passes every check of verification that needs no key: its time, its body's
// digest, its nonce and the form of its signature. Only such a request of a phone that waits for
// its keys may have them read again, as a reading can ask the person to unlock the store.
bool passes_keyless_checks(const ApiRequest& request, std::int64_t now,
                           const std::string& body_digest) {
  // No key is involved here. The signature only has to decode from base64 to exactly as many bytes
  // as a crypto::Digest.
  const auto signature = crypto::b64_decode(request.header("x-ruskel-sig"));
  return time_in_window(request.header("x-ruskel-time"), now) &&
         request.header("x-ruskel-body-sha256") == body_digest &&
         nonce_well_formed(request.header("x-ruskel-nonce")) && signature &&
         signature->size() == crypto::Digest{}.size();
}

// Signed with the phone's keys, because it is only reached after verification succeeded.
ApiResponse unknown_endpoint(const VerifiedRequest& verified) {
  return ApiResponse::make_signed(verified, 404,
                                  protocol::error_body(ErrorKind::bad_request, "Unknown endpoint"));
}

}  // namespace

// Returns dispatch's reply as it is. On any exception it returns an unsigned internal error
// instead.
ApiResponse Companion::handle(const ApiRequest& request, EventList& events) {
  // The count before dispatch, so that a failed request's events can be cut off again.
  const std::size_t events_before = events.size();
  try {
    // The method is upper-cased once here, and every later comparison and the canonical signing
    // string use that form.
    return dispatch(request, upper_ascii(request.method), events);
  } catch (const std::exception& error) {
    logger()->error("request failed: {}", error.what());
  } catch (...) {
    logger()->error("request failed");
  }
  // An aborted request reports nothing of what it collected.
  events.resize(events_before);
  return ApiResponse::error(ErrorKind::internal);
}

ApiResponse Companion::dispatch(const ApiRequest& request, const std::string& method,
                                EventList& events) {
  // Hello and pair are answered before verify, so an unknown phone can reach them. Hello's reply
  // is built directly rather than through make_signed.
  if (method == "GET" && request.path == "/v1/hello") {
    OrderedJson hello;
    hello["app"] = "ruskel-companion";
    hello["v"] = 1;
    hello["companionId"] = companion_id_;
    hello["companionName"] = display_name();
    return ApiResponse{to_bytes(json::compact(hello)), std::nullopt, 200};
  }
  if (method == "POST" && request.path == "/v1/pair") {
    return pair(request, events);
  }
  // Every other route needs a verified request. A failure carries its finished reply and is
  // returned without change.
  auto verified = verify(request, method);
  if (!verified) {
    return std::move(verified).error();
  }
  return route(*verified, request, method, events);
}

std::expected<VerifiedRequest, ApiResponse> Companion::verify(const ApiRequest& request,
                                                              const std::string& method) {
  const std::string& phone_id = request.header("x-ruskel-phone");
  // The clock is read once, so the time window, nonce pruning, replay check and last-seen stamp
  // all use the same `now`.
  const std::int64_t now = clock_();
  // Hashing a body of megabytes takes milliseconds: done before the engine lock, not under it.
  assert(!request.body_sha256 || *request.body_sha256 == crypto::sha256(request.body));
  const std::string body_digest =
      crypto::hex(request.body_sha256 ? *request.body_sha256 : crypto::sha256(request.body));
  // Held until verify returns, which covers the nonce bookkeeping and save_pairings.
  std::lock_guard lock(state_mutex_);
  auto found = state_.pairings.find(phone_id);
  if (found == state_.pairings.end()) {
    // Neither paired nor waiting for its keys: the reply is unsigned because there is no key to
    // sign it with.
    if (!state_.waiting_pairings.contains(phone_id)) {
      return std::unexpected(ApiResponse::error(ErrorKind::unknown_device));
    }
    // Its keys are unreadable yet: it is asked to come back, not told that it is unknown (which
    // would make it pair again). The maintenance task reads them, off this thread.
    if (passes_keyless_checks(request, now, body_digest)) {
      state_.keys_wanted = true;
    }
    // The reply is the same whether or not the keyless checks passed. Only the keys_wanted flag
    // differs.
    return std::unexpected(ApiResponse::error(ErrorKind::internal));
  }
  PairedPhone& phone = found->second;
  VerifiedRequest verified{phone_id, phone.meta.phone_name, request.header("x-ruskel-nonce"),
                           phone.mac_key, phone.chunk_key};
  // Once the phone is known, every rejection is signed with its keys.
  const auto reject = [&](ErrorKind kind) {
    return std::unexpected(ApiResponse::signed_error(verified, kind));
  };

  // Checked first, so a revoked phone is told it is revoked whatever its time, body or signature.
  if (phone.meta.revoked) {
    return reject(ErrorKind::revoked);
  }
  const std::string& time = request.header("x-ruskel-time");
  if (!time_in_window(time, now)) {
    return reject(ErrorKind::clock_skew);
  }
  const std::string& body_sha256 = request.header("x-ruskel-body-sha256");
  if (body_digest != body_sha256) {
    return reject(ErrorKind::bad_body_hash);
  }
  // Built from the upper-cased method, the raw path and the header values exactly as sent, so the
  // phone must sign the same strings.
  const std::string canonical =
      crypto::request_string(method, request.path, phone_id, time, verified.nonce, body_sha256);
  if (!crypto::verify_mac(phone.mac_key, as_bytes(canonical), request.header("x-ruskel-sig"))) {
    return reject(ErrorKind::bad_signature);
  }
  // Checked after the MAC, so a malformed nonce with a valid signature is refused as bad_request
  // rather than as bad_signature.
  if (!nonce_well_formed(verified.nonce)) {
    return reject(ErrorKind::bad_request);
  }
  // Expired nonces are pruned before the replay check. A nonce is remembered only after every
  // other check has passed, so a rejected request never uses one up.
  prune_nonces(phone.nonces, now);
  if (nonce_seen(phone.nonces, verified.nonce, now)) {
    return reject(ErrorKind::replay);
  }
  remember_nonce(phone.nonces, verified.nonce, now);
  phone.meta.last_seen_at_ms = now;
  // last_seen changes in memory on every request but is saved only once kLastSeenSaveIntervalMs
  // has passed since the last save.
  if (now - phone.last_persisted_at_ms > kLastSeenSaveIntervalMs) {
    phone.last_persisted_at_ms = now;
    save_pairings(state_);
  }
  return verified;
}

// Exact method and path pairs are tried first. Any path under "/v1/transfers/" goes to
// transfer_route whatever its method, and that method checks the method itself.
ApiResponse Companion::route(const VerifiedRequest& verified, const ApiRequest& request,
                             const std::string& method, EventList& events) {
  const std::string& path = request.path;
  if (method == "GET" && path == "/v1/status") {
    return status_reply(verified);
  }
  if (method == "POST" && path == "/v1/transfers") {
    return start_transfer(verified, request.body, events);
  }
  if (method == "POST" && path == "/v1/unpair") {
    return unpair(verified, events);
  }
  if (path.starts_with("/v1/transfers/")) {
    return transfer_route(verified, request, method, events);
  }
  return unknown_endpoint(verified);
}

ApiResponse Companion::status_reply(const VerifiedRequest& verified) {
  // Reads the config under the state lock. "accepting" follows the same rule as transfer_route and
  // complete_transfer: not paused and the folder in the ok state.
  json::Value status = with_state([&](CompanionState& state) {
    json::Value map;
    map["companionId"] = companion_id_;
    map["companionName"] = state.config.display_name;
    map["folderLabel"] = util::folder_label(state.config.folder);
    map["accepting"] = !state.config.paused && folder_state(state.config.folder) == FolderState::ok;
    map["version"] = version_;
    return map;
  });
  return ApiResponse::signed_json(verified, status);
}

ApiResponse Companion::unpair(const VerifiedRequest& verified, EventList& events) {
  // The pairing is removed and saved under the state lock. Partial transfers and stored keys are
  // removed afterwards, outside it.
  with_state([&](CompanionState& state) {
    (void)take_pairing(state.pairings, verified.phone_id);
    save_pairings(state);
  });
  remove_phone_partials(verified.phone_id);
  // A failure to delete the keys is only logged. The phone is still told the unpairing succeeded,
  // and the event is still pushed.
  if (auto removed = secrets_->remove(secrets::phone_account(verified.phone_id)); !removed) {
    logger()->warn("could not delete phone keys: {}", removed.error().text());
  }
  push_event(events, PhonesChanged{});
  return ApiResponse::signed_json(verified, json::Value{{"ok", true}});
}

ApiResponse Companion::transfer_route(const VerifiedRequest& verified, const ApiRequest& request,
                                      const std::string& method, EventList& events) {
  // Drops the 14 characters of "/v1/transfers/". For example, "/v1/transfers/abc/chunks/7" splits
  // into "abc", "chunks" and "7".
  const auto segments = util::split(std::string_view(request.path).substr(14), '/');
  const bool one = segments.size() == 1;
  const bool complete = segments.size() == 2 && segments[1] == "complete";
  // The index must be all ASCII digits, so the '+' that parse_index also accepts never reaches it
  // from here.
  const bool chunk = segments.size() == 3 && segments[1] == "chunks" && !segments[2].empty() &&
                     std::all_of(segments[2].begin(), segments[2].end(), util::is_ascii_digit);
  if (segments[0].empty() || !(one || complete || chunk)) {
    return unknown_endpoint(verified);
  }
  // The id is percent-decoded, and it is refused unless it is already valid UTF-8, that is, unless
  // converting it leaves it unchanged.
  const std::string id = util::percent_decode(segments[0]);
  if (util::to_valid_utf8(id) != id) {
    return unknown_endpoint(verified);
  }
  const std::string key = transfer_key(verified.phone_id, id);
  std::optional<store::CompletedTransfer> done;
  std::optional<PartialEntry> entry;
  bool accepting = false;
  // Takes copies under the state lock. The entry's transfer handle still points to the shared
  // transfer, which is locked separately below.
  with_state([&](CompanionState& state) {
    if (auto it = state.completed.find(key); it != state.completed.end()) {
      done = it->second;
    }
    if (auto it = state.partials.find(key); it != state.partials.end()) {
      entry = it->second;
    }
    accepting = !state.config.paused && folder_state(state.config.folder) == FolderState::ok;
  });
  if (!done && !entry) {
    return ApiResponse::signed_error(verified, ErrorKind::unknown_transfer);
  }
  if (method == "GET" && one) {
    if (done) {
      return transfer_status(verified, TransferStatus::completed(*done));
    }
    // The state lock is already released here, so the transfer may have been completed or aborted
    // since the snapshot was taken.
    std::unique_lock lock(entry->transfer->mutex);
    if (entry->transfer->transfer.closed) {  // completed or aborted while this request waited
      lock.unlock();
      return reply_closed_transfer(verified, key);
    }
    return transfer_status(verified, TransferStatus::receiving(entry->transfer->transfer));
  }
  // A chunk for a transfer that is already complete gets the completed status rather than an
  // error.
  if (method == "PUT" && chunk) {
    if (done) {
      return transfer_status(verified, TransferStatus::completed(*done));
    }
    // Only chunk uploads depend on the folder accepting files. Status reads and deletes are
    // answered either way.
    if (!accepting) {
      return ApiResponse::signed_error(verified, ErrorKind::folder_unavailable);
    }
    return receive_chunk(verified, key, *entry, std::string(segments[2]), request.body, events);
  }
  if (method == "POST" && complete) {
    if (done) {
      return transfer_status(verified, TransferStatus::completed(*done));
    }
    return complete_transfer(verified, key, *entry, events);
  }
  if (method == "DELETE" && one) {
    // A completed transfer is passed with no entry, so delete_transfer answers "complete" and
    // touches nothing.
    return delete_transfer(verified, key, id, done ? std::nullopt : entry);
  }
  return unknown_endpoint(verified);
}

ApiResponse Companion::delete_transfer(const VerifiedRequest& verified, const std::string& key,
                                       const std::string& id,
                                       const std::optional<PartialEntry>& entry) {
  // Stays "complete" when there is no entry, or when the entry was already closed and its
  // completion was recorded.
  std::string state_text = "complete";
  if (entry) {
    std::lock_guard lock(entry->transfer->mutex);
    PartialTransfer& transfer = entry->transfer->transfer;
    // Marking it closed under the transfer's lock makes any chunk or completion that takes the
    // lock later reply as closed.
    if (!transfer.closed) {
      transfer.closed = true;
      (void)remove_tree(transfer.dir);
      with_state([&](CompanionState& state) {
        const auto it = state.partials.find(key);
        // Erased only if the map still holds this same transfer, so a newer transfer under the key
        // is left alone.
        if (it != state.partials.end() && it->second.transfer == entry->transfer) {
          state.partials.erase(it);
        }
      });
      state_text = "aborted";
    } else if (!with_state([&](CompanionState& state) { return state.completed.contains(key); })) {
      state_text = "aborted";  // closed by another abort or a digest mismatch meanwhile
    }
  }
  OrderedJson reply;
  reply["state"] = state_text;
  reply["transferId"] = id;
  return ApiResponse::signed_json(verified, reply);
}

}  // namespace ruskel::companion
