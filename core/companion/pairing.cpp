// POST /v1/pair: a phone that scanned the pairing code proves it knows the offer secret and
// becomes a paired phone. Every reply of this route is unsigned.

#include "core/companion/companion.h"
#include "core/filename.h"
#include "core/log.h"
#include "core/util.h"

namespace ruskel::companion {
namespace {

using protocol::ApiResponse;
using protocol::ErrorKind;

auto logger() {
  return log::get("ruskel_core::companion");
}

constexpr std::size_t kMaxPhoneNameChars = 80;

// Returns null when the body is not an object, when the key is absent, or when its value is not a
// string. The pointer aims into `body` and is valid only while `body` lives.
const std::string* text_field(const json::Value& body, const char* key) {
  if (!body.is_object()) {
    return nullptr;
  }
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// True only when "v" is present and json::as_u64 gives 1. Any other "v", or none at all, makes the
// body a bad request.
bool is_integer_one(const json::Value& body) {
  if (!body.is_object()) {
    return false;
  }
  const auto it = body.find("v");
  return it != body.end() && json::as_u64(*it) == 1u;
}

// Holds the derivation inputs that stay fixed for one request, so the current offer secret and
// each retired one are tried with identical values. It holds references, so it must not outlive
// the request body or the companion fields it points to.
struct Derivation {
  const crypto::Key32& identity;
  ByteView phone_key;
  const std::string& companion_id;
  const std::string& phone_id;
};

Result<crypto::PairKeys> derive_with_offer(const Derivation& d, const crypto::OfferSecret& secret) {
  return crypto::derive_pair_keys(d.identity, d.phone_key, secret, d.companion_id, d.phone_id);
}

// The first 32 bytes of the pair keys are the MAC key. new_pairing takes the bytes from 32 on as
// the chunk key.
crypto::Key32 mac_key_of(const crypto::PairKeys& keys) {
  crypto::Key32 mac{};
  std::copy(keys.begin(), keys.begin() + 32, mac.begin());
  return mac;
}

// The 64 bytes the secret store keeps for a phone: its MAC key, then its chunk key.
Bytes stored_keys(const PairedPhone& phone) {
  Bytes keys(phone.mac_key.begin(), phone.mac_key.end());
  keys.insert(keys.end(), phone.chunk_key.begin(), phone.chunk_key.end());
  return keys;
}

// Whether a secret retired at most kRetiredLifetimeMs ago yields a MAC key that verifies `proof`.
bool proof_matches_retired(std::int64_t now, const OfferState& offer, const Derivation& d,
                           const std::string& proof_text, const std::string& proof) {
  for (const auto& retired : offer.retired) {
    // A secret retired exactly kRetiredLifetimeMs before `now` is still tried. One retired a
    // millisecond earlier is skipped.
    if (now - retired.retired_at_ms > kRetiredLifetimeMs) {
      continue;
    }
    auto keys = derive_with_offer(d, retired.secret);
    // If derivation fails for a retired secret, that secret is simply passed over; it is not
    // reported as an error.
    if (keys && crypto::verify_mac(mac_key_of(*keys), as_bytes(proof_text), proof)) {
      return true;
    }
  }
  return false;
}

// What a pairing body says, checked.
struct PairBody {
  std::string phone_id;
  std::string phone_pk;  // as sent: the proof covers this text
  // The decoded bytes of phone_pk, which are used as the phone key in the derivation.
  Bytes phone_key;
  std::string proof;
  std::string name;
  std::string platform;

  std::string proof_text(const std::string& companion_id) const {
    return crypto::pair_proof_string(companion_id, phone_id, phone_pk);
  }
};

// Every rejection returns the same bad_request reply, so the sender cannot tell which check
// failed.
std::expected<PairBody, ApiResponse> read_pair_body(ByteView bytes) {
  const auto bad_request = std::unexpected(ApiResponse::error(ErrorKind::bad_request));
  const auto parsed = parse_body_json(bytes);
  if (!parsed) {
    return bad_request;
  }
  const json::Value& body = *parsed;
  const std::string* phone_id = text_field(body, "phoneId");
  const std::string* phone_pk = text_field(body, "phonePk");
  const std::string* proof = text_field(body, "proof");
  // phoneId, phonePk and proof must be strings and "v" must be 1. phoneName and platform are
  // optional.
  if (proof == nullptr || phone_id == nullptr || phone_pk == nullptr || !is_integer_one(body)) {
    return bad_request;
  }
  if (!is_valid_id(*phone_id)) {
    return bad_request;
  }
  auto phone_key = crypto::b64_decode(*phone_pk);
  if (!phone_key) {
    return bad_request;
  }
  const std::string* raw_name = text_field(body, "phoneName");
  // The name is cleaned and cut to at most 80 characters. When the result is empty, it becomes
  // "Phone".
  std::string name = filename::truncate_chars(
      util::clean_display_name(raw_name ? *raw_name : std::string()), kMaxPhoneNameChars);
  if (name.empty()) {
    name = "Phone";
  }
  const std::string* raw_platform = text_field(body, "platform");
  // A platform outside the three known values, or a missing one, is recorded as "unknown".
  std::string platform = raw_platform && (*raw_platform == "android" || *raw_platform == "ios" ||
                                          *raw_platform == "web")
                             ? *raw_platform
                             : "unknown";
  return PairBody{*phone_id, *phone_pk,       std::move(*phone_key),
                  *proof,    std::move(name), std::move(platform)};
}

// Checks the proof against the current offer under the engine lock, and rotates the offer as the
// outcome asks: the pair keys, or the reply of a failed attempt.
std::expected<crypto::PairKeys, ApiResponse> accept_proof(CompanionState& state,
                                                          const Derivation& derivation,
                                                          const std::string& proof_text,
                                                          const std::string& proof,
                                                          std::int64_t now, EventList& events) {
  OfferState& offer = state.offer;
  // Expiry is checked before any derivation, so an expired offer answers pairing_expired even to a
  // correct proof.
  if (now > offer.expires_at_ms) {
    return std::unexpected(ApiResponse::error(ErrorKind::pairing_expired));
  }
  auto derived = derive_with_offer(derivation, offer.secret);
  // A failed derivation answers bad_request and does not count as a failed attempt.
  if (!derived) {
    return std::unexpected(ApiResponse::error(ErrorKind::bad_request));
  }
  if (!crypto::verify_mac(mac_key_of(*derived), as_bytes(proof_text), proof)) {
    // A proof that matches a recently retired secret answers pairing_expired, and the failure
    // counter is left as it was.
    if (proof_matches_retired(now, offer, derivation, proof_text, proof)) {
      return std::unexpected(ApiResponse::error(ErrorKind::pairing_expired));
    }
    // For example, with failures at 4, this wrong proof makes it 5 and rotates the offer. The
    // reply is still pairing_invalid.
    if (++offer.failures >= 5) {
      rotate_offer(state, now, true);
      // `offer` refers to state.offer, so this reads the expiry of the offer that rotate_offer
      // just made.
      push_event(events, PairingRotated{offer.expires_at_ms, "failures"});
    }
    return std::unexpected(ApiResponse::error(ErrorKind::pairing_invalid));
  }
  // A correct proof also rotates the offer, and the event tells listeners the reason.
  rotate_offer(state, now, false);
  push_event(events, PairingRotated{offer.expires_at_ms, "paired"});
  return *derived;
}

// The paired phone that a pairing at `now` makes.
PairedPhone new_pairing(const PairBody& body, const crypto::PairKeys& keys, std::int64_t now) {
  PairedPhone phone;
  phone.meta.phone_id = body.phone_id;
  phone.meta.phone_name = body.name;
  phone.meta.platform = body.platform;
  phone.meta.paired_at_ms = now;
  phone.meta.last_seen_at_ms = now;
  phone.meta.revoked = false;
  phone.mac_key = mac_key_of(keys);
  // Bytes 32 to 63 of the pair keys become the chunk key. stored_keys joins the two keys back in
  // the same order.
  std::copy(keys.begin() + 32, keys.end(), phone.chunk_key.begin());
  phone.last_persisted_at_ms = now;
  return phone;
}

}  // namespace

// Size and nesting depth are checked on the raw text before parsing, so a body over the limits is
// refused without building a tree.
Result<json::Value> parse_body_json(ByteView body) {
  const std::string_view text = as_text(body);
  if (!json::within_limits(text, kMaxJsonBodyBytes, kMaxJsonBodyDepth)) {
    return fail(std::make_error_code(std::errc::invalid_argument), "JSON body over its limits");
  }
  return json::parse(text);
}

// Undoes the key write made by pair when the pairings file could not be saved. It writes back the
// replaced phone's keys, or removes the entry when no phone was replaced. A failure here is only
// logged.
void Companion::restore_phone_keys(const std::string& phone_id,
                                   const std::optional<PairedPhone>& previous) {
  const std::string account = secrets::phone_account(phone_id);
  const auto restored =
      previous ? secrets_->set(account, stored_keys(*previous)) : secrets_->remove(account);
  if (!restored) {
    logger()->warn("could not take back unsaved phone keys: {}", restored.error().text());
  }
}

// The steps run in order: read the body, check the proof under the engine state, store the keys,
// then record and save the pairing. Each failure returns its own reply. Only record_pairing undoes
// an earlier step, the key write; a rotated offer stays rotated.
ApiResponse Companion::pair(const protocol::ApiRequest& request, EventList& events) {
  const auto body = read_pair_body(request.body);
  if (!body) {
    return body.error();
  }
  // The time is read once, so the offer check and the new record use the same time.
  const std::int64_t now = clock_();
  const Derivation derivation{identity_secret_, body->phone_key, companion_id_, body->phone_id};
  const auto keys = with_state([&](CompanionState& state) {
    return accept_proof(state, derivation, body->proof_text(companion_id_), body->proof, now,
                        events);
  });
  if (!keys) {
    return keys.error();
  }
  // Keys are written before the pairing record, so record_pairing only runs once the phone's keys
  // are stored.
  if (auto stored = secrets_->set(secrets::phone_account(body->phone_id), *keys); !stored) {
    logger()->error("could not store phone keys: {}", stored.error().text());
    push_event(events, ErrorEvent{"Could not save the pairing keys."});
    // Answered by the error's kind, as a failed save of pairings.json is: a full disk is
    // disk_full whichever of the two files it stopped.
    return ApiResponse::error(protocol::kind_for_fs_error(stored.error().code));
  }
  return record_pairing(new_pairing(*body, *keys, now), events);
}

// Copies of the id, name and MAC key are taken first, because `phone` is moved into the map below.
ApiResponse Companion::record_pairing(PairedPhone phone, EventList& events) {
  const std::string phone_id = phone.meta.phone_id;
  const std::string name = phone.meta.phone_name;
  const crypto::Key32 mac_key = phone.mac_key;
  json::Ordered reply;
  std::optional<PairedPhone> previous;  // the pairing this one replaces, kept until it is saved
  std::optional<Error> unsaved;
  {
    std::lock_guard lock(state_mutex_);
    // The record already held for this id, if any, is kept here so that a failed save can put it
    // back.
    previous = take_pairing(state_.pairings, phone_id);
    // The waiting entry is extracted as a node handle, so it can be reinserted unchanged if the
    // save fails.
    auto waiting = state_.waiting_pairings.extract(phone_id);
    state_.pairings.insert_or_assign(phone_id, std::move(phone));
    // The phone is told it is paired only once the record that keeps it paired is on disk.
    if (auto saved = write_pairings(state_); !saved) {
      unsaved = std::move(saved).error();
      // A failed save returns the map to its earlier state: the new record is removed, and the
      // previous record and any waiting entry are restored.
      state_.pairings.erase(phone_id);
      if (previous) {
        state_.pairings.insert_or_assign(phone_id, *previous);
      }
      if (!waiting.empty()) {
        state_.waiting_pairings.insert(std::move(waiting));
      }
    }
    // These fields are filled while the lock is held, so the name and folder come from the same
    // state as the save. On a failed save they are not used.
    reply["companionId"] = companion_id_;
    reply["companionName"] = state_.config.display_name;
    reply["folderLabel"] = util::folder_label(state_.config.folder);
  }
  if (unsaved) {
    logger()->error("could not save pairings: {}", unsaved->text());
    // This runs after the lock is released. Until it runs, the secret store holds the new keys for
    // a pairing that is not recorded.
    restore_phone_keys(phone_id, previous);
    return ApiResponse::error(protocol::kind_for_fs_error(unsaved->code));
  }
  reply["platform"] = "macos";
  // The reply is a MAC over the confirm string made with the newly derived key, so only a holder
  // of the same MAC key can produce or check it.
  reply["proof"] =
      crypto::sign(mac_key, as_bytes(crypto::pair_confirm_string(companion_id_, phone_id)));
  reply["v"] = 1;
  push_event(events, PhonePaired{phone_id, name});
  push_event(events, PhonesChanged{});
  return ApiResponse{to_bytes(json::compact(reply)), std::nullopt, 200};
}

}  // namespace ruskel::companion
