// The phone API's dispatcher: one table of routes, the verification chain, and the routes that
// live here (hello, status, unpair, reading and aborting a transfer).

#include <cassert>
#include <cmath>
#include <exception>

#include "core/companion/companion.h"
#include "core/filename.h"
#include "core/log.h"
#include "core/util.h"

namespace ruskel::companion {

// A request on its way through the route table: what its path named and, for the routes of one
// transfer, what the engine holds of that transfer.
struct RouteCall {
  const protocol::ApiRequest& request;
  EventList& events;
  std::optional<protocol::VerifiedRequest> verified = {};
  std::string_view id_segment = {};  // "{id}" as sent
  std::string_view index_text = {};  // "{n}"
  std::string transfer_id = {};      // the id, percent-decoded
  std::string key = {};
  std::optional<store::CompletedTransfer> done = {};
  std::optional<PartialEntry> entry = {};
};

namespace {

using protocol::ApiRequest;
using protocol::ApiResponse;
using protocol::ErrorKind;
using protocol::VerifiedRequest;
using OrderedJson = json::Ordered;

auto logger() {
  return log::get("ruskel_core::companion");
}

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
  const auto phone_time = util::parse_decimal(util::trim_chars(time, util::is_white_space));
  return phone_time && std::isfinite(*phone_time) &&
         std::fabs(static_cast<double>(now) - *phone_time) <= static_cast<double>(kMaxClockSkewMs);
}

bool nonce_well_formed(const std::string& nonce) {
  return !nonce.empty() && nonce.size() <= kMaxNonceBytes;
}

// Whether a request passes every check of verification that needs no key: its time, its body's
// digest, its nonce and the form of its signature. Only such a request of a phone that waits for
// its keys may have them read again, as a reading can ask the person to unlock the store.
bool passes_keyless_checks(const ApiRequest& request, std::int64_t now,
                           const std::string& body_digest) {
  const auto signature = crypto::b64_decode(request.header("x-ruskel-sig"));
  return time_in_window(request.header("x-ruskel-time"), now) &&
         request.header("x-ruskel-body-sha256") == body_digest &&
         nonce_well_formed(request.header("x-ruskel-nonce")) && signature &&
         signature->size() == crypto::Digest{}.size();
}

ApiResponse unknown_endpoint(const VerifiedRequest& verified) {
  return ApiResponse::make_signed(verified, 404,
                                  protocol::error_body(ErrorKind::bad_request, "Unknown endpoint"));
}

enum class Access { open, phone };

struct Route {
  std::string_view method;   // upper case
  std::string_view pattern;  // the path, where "{id}" and "{n}" stand for a segment
  Access access;
  ApiResponse (*handler)(Companion& engine, RouteCall& call);
};

// Whether `path` has the shape of `pattern`: as many segments, each the same, except that "{id}"
// takes any segment that is not empty and "{n}" one of ASCII digits. Sets what they took in `call`.
bool match_path(std::string_view pattern, std::string_view path, RouteCall& call) {
  const auto wanted = util::split(pattern, '/');
  const auto given = util::split(path, '/');
  if (wanted.size() != given.size()) {
    return false;
  }
  std::string_view id;
  std::string_view index;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i] == "{id}" && !given[i].empty()) {
      id = given[i];
    } else if (wanted[i] == "{n}" && !given[i].empty() &&
               std::all_of(given[i].begin(), given[i].end(), util::is_ascii_digit)) {
      index = given[i];
    } else if (wanted[i] != given[i]) {
      return false;
    }
  }
  call.id_segment = id;
  call.index_text = index;
  return true;
}

}  // namespace

ApiResponse Companion::hello_reply() {
  OrderedJson hello;
  hello["app"] = "ruskel-companion";
  hello["v"] = 1;
  hello["companionId"] = companion_id_;
  hello["companionName"] = display_name();
  return ApiResponse{to_bytes(json::compact(hello)), std::nullopt, 200};
}

ApiResponse Companion::handle(const ApiRequest& request, EventList& events) {
  const std::size_t events_before = events.size();
  try {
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
  // Every route of the phone API. A path segment "{id}" stands for a transfer id (not empty, sent
  // percent-encoded), "{n}" for a chunk index (ASCII digits). The open routes answer before any
  // verification; the others answer only a request that passed it.
  static constexpr auto kRoutes = std::to_array<Route>({
      {"GET", "/v1/hello", Access::open,
       [](Companion& engine, RouteCall&) { return engine.hello_reply(); }},
      {"POST", "/v1/pair", Access::open,
       [](Companion& engine, RouteCall& call) { return engine.pair(call.request, call.events); }},
      {"GET", "/v1/status", Access::phone,
       [](Companion& engine, RouteCall& call) { return engine.status_reply(*call.verified); }},
      {"POST", "/v1/transfers", Access::phone,
       [](Companion& engine, RouteCall& call) {
         return engine.start_transfer(*call.verified, call.request.body, call.events);
       }},
      {"POST", "/v1/unpair", Access::phone,
       [](Companion& engine, RouteCall& call) {
         return engine.unpair(*call.verified, call.events);
       }},
      {"GET", "/v1/transfers/{id}", Access::phone,
       [](Companion& engine, RouteCall& call) { return engine.transfer_reply(call); }},
      {"PUT", "/v1/transfers/{id}/chunks/{n}", Access::phone,
       [](Companion& engine, RouteCall& call) { return engine.chunk_route(call); }},
      {"POST", "/v1/transfers/{id}/complete", Access::phone,
       [](Companion& engine, RouteCall& call) { return engine.complete_route(call); }},
      {"DELETE", "/v1/transfers/{id}", Access::phone,
       [](Companion& engine, RouteCall& call) {
         return engine.delete_transfer(*call.verified, call.key, call.transfer_id,
                                       call.done ? std::nullopt : call.entry);
       }},
  });

  RouteCall call{request, events};
  for (const auto& route : kRoutes) {
    if (route.access == Access::open && route.method == method &&
        match_path(route.pattern, request.path, call)) {
      return route.handler(*this, call);
    }
  }
  auto verified = verify(request, method);
  if (!verified) {
    return std::move(verified).error();
  }
  call.verified = std::move(*verified);
  // The shape of the path decides first, then the transfer it names, then the method.
  std::vector<const Route*> shaped;
  for (const auto& route : kRoutes) {
    if (route.access == Access::phone && match_path(route.pattern, request.path, call)) {
      shaped.push_back(&route);
    }
  }
  if (shaped.empty()) {
    return unknown_endpoint(*call.verified);
  }
  if (!call.id_segment.empty()) {
    if (auto found = look_up_transfer(call); found) {
      return std::move(*found);
    }
  }
  for (const Route* route : shaped) {
    if (route->method == method) {
      return route->handler(*this, call);
    }
  }
  return unknown_endpoint(*call.verified);
}

std::expected<VerifiedRequest, ApiResponse> Companion::verify(const ApiRequest& request,
                                                              const std::string& method) {
  const std::string& phone_id = request.header("x-ruskel-phone");
  const std::int64_t now = clock_();
  // Hashing a body of megabytes takes milliseconds: done before the engine lock, not under it.
  assert(!request.body_sha256 || *request.body_sha256 == crypto::sha256(request.body));
  const std::string body_digest =
      crypto::hex(request.body_sha256 ? *request.body_sha256 : crypto::sha256(request.body));
  std::lock_guard lock(state_mutex_);
  auto found = state_.pairings.find(phone_id);
  if (found == state_.pairings.end()) {
    if (!state_.waiting_pairings.contains(phone_id)) {
      return std::unexpected(ApiResponse::error(ErrorKind::unknown_device));
    }
    // Its keys are unreadable yet: it is asked to come back, not told that it is unknown (which
    // would make it pair again). The maintenance task reads them, off this thread.
    if (passes_keyless_checks(request, now, body_digest)) {
      state_.keys_wanted = true;
    }
    return std::unexpected(ApiResponse::error(ErrorKind::internal));
  }
  PairedPhone& phone = found->second;
  VerifiedRequest verified{phone_id, phone.meta.phone_name, request.header("x-ruskel-nonce"),
                           phone.mac_key, phone.chunk_key};
  const auto reject = [&](ErrorKind kind) {
    return std::unexpected(ApiResponse::signed_error(verified, kind));
  };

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
  const std::string canonical =
      crypto::request_string(method, request.path, phone_id, time, verified.nonce, body_sha256);
  if (!crypto::verify_mac(phone.mac_key, as_bytes(canonical), request.header("x-ruskel-sig"))) {
    return reject(ErrorKind::bad_signature);
  }
  if (!nonce_well_formed(verified.nonce)) {
    return reject(ErrorKind::bad_request);
  }
  prune_nonces(phone.nonces, now);
  if (nonce_seen(phone.nonces, verified.nonce, now)) {
    return reject(ErrorKind::replay);
  }
  remember_nonce(phone.nonces, verified.nonce, now);
  phone.meta.last_seen_at_ms = now;
  if (now - phone.last_persisted_at_ms > kLastSeenSaveIntervalMs) {
    phone.last_persisted_at_ms = now;
    save_pairings(state_);
  }
  return verified;
}

ApiResponse Companion::status_reply(const VerifiedRequest& verified) {
  json::Value status = with_state([&](CompanionState& state) {
    json::Value map;
    map["companionId"] = companion_id_;
    map["companionName"] = state.config.display_name;
    map["folderLabel"] = util::folder_label(state.config.folder);
    map["version"] = version_;
    return map;
  });
  status["accepting"] = accepting();
  return ApiResponse::signed_json(verified, status);
}

ApiResponse Companion::unpair(const VerifiedRequest& verified, EventList& events) {
  with_state([&](CompanionState& state) {
    (void)take_pairing(state.pairings, verified.phone_id);
    save_pairings(state);
  });
  remove_phone_partials(verified.phone_id);
  if (auto removed = secrets_->remove(secrets::phone_account(verified.phone_id)); !removed) {
    logger()->warn("could not delete phone keys: {}", removed.error().text());
  }
  push_event(events, PhonesChanged{});
  return ApiResponse::signed_json(verified, json::Value{{"ok", true}});
}

// Finds the transfer that the path names; the reply that ends the request when there is none.
std::optional<ApiResponse> Companion::look_up_transfer(RouteCall& call) {
  const VerifiedRequest& verified = *call.verified;
  call.transfer_id = util::percent_decode(call.id_segment);
  if (util::to_valid_utf8(call.transfer_id) != call.transfer_id) {
    return unknown_endpoint(verified);
  }
  call.key = transfer_key(verified.phone_id, call.transfer_id);
  with_state([&](CompanionState& state) {
    if (auto it = state.completed.find(call.key); it != state.completed.end()) {
      call.done = it->second;
    }
    if (auto it = state.partials.find(call.key); it != state.partials.end()) {
      call.entry = it->second;
    }
  });
  if (!call.done && !call.entry) {
    return ApiResponse::signed_error(verified, ErrorKind::unknown_transfer);
  }
  return std::nullopt;
}

ApiResponse Companion::transfer_reply(const RouteCall& call) {
  const VerifiedRequest& verified = *call.verified;
  if (call.done) {
    return transfer_status(verified, TransferStatus::completed(*call.done));
  }
  std::unique_lock lock(call.entry->transfer->mutex);
  if (call.entry->transfer->transfer.closed) {  // completed or aborted while this request waited
    lock.unlock();
    return reply_closed_transfer(verified, call.key);
  }
  return transfer_status(verified, TransferStatus::receiving(call.entry->transfer->transfer));
}

ApiResponse Companion::chunk_route(RouteCall& call) {
  const VerifiedRequest& verified = *call.verified;
  if (call.done) {
    return transfer_status(verified, TransferStatus::completed(*call.done));
  }
  if (!accepting()) {
    return ApiResponse::signed_error(verified, ErrorKind::folder_unavailable);
  }
  return receive_chunk(verified, call.key, *call.entry, std::string(call.index_text),
                       call.request.body, call.events);
}

ApiResponse Companion::complete_route(RouteCall& call) {
  if (call.done) {
    return transfer_status(*call.verified, TransferStatus::completed(*call.done));
  }
  return complete_transfer(*call.verified, call.key, *call.entry, call.events);
}

ApiResponse Companion::delete_transfer(const VerifiedRequest& verified, const std::string& key,
                                       const std::string& id,
                                       const std::optional<PartialEntry>& entry) {
  std::string state_text = "complete";
  if (entry) {
    std::lock_guard lock(entry->transfer->mutex);
    PartialTransfer& transfer = entry->transfer->transfer;
    if (!transfer.closed) {
      close_partial(key, transfer);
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
