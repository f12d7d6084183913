/*
 * Turns a core event into the text form that listeners receive. event_type visits the variant with
 * TypeName to pick the event's name. event_json writes that name under "type" first, then visits
 * with Fields to append the alternative's members in the order each overload writes them;
 * nlohmann's ordered_json keeps that insertion order in the output. push_event only appends to the
 * list that the caller hands on later.
 */
#include "core/companion/events.h"

#include <nlohmann/json.hpp>

namespace ruskel::companion {
namespace {

using Json = nlohmann::ordered_json;

// Has one overload per alternative of CoreEvent. std::visit does not compile if an alternative has
// no matching overload, so a new event must be named here and in Fields.
struct TypeName {
  const char* operator()(const PairingRotated&) const { return "pairingRotated"; }
  const char* operator()(const PhonePaired&) const { return "phonePaired"; }
  const char* operator()(const PhonesChanged&) const { return "phonesChanged"; }
  const char* operator()(const TransferProgress&) const { return "transferProgress"; }
  const char* operator()(const FileSaved&) const { return "fileSaved"; }
  const char* operator()(const TransferFailed&) const { return "transferFailed"; }
  const char* operator()(const StatusChanged&) const { return "statusChanged"; }
  const char* operator()(const ErrorEvent&) const { return "error"; }
};

// Appends the variant's own fields after "type".
struct Fields {
  // This is a borrowed reference to the object that event_json is building, so a Fields value must
  // not outlive that object.
  Json& out;
  void operator()(const PairingRotated& e) const {
    out["expiresAtMs"] = e.expires_at_ms;
    out["reason"] = e.reason;
  }
  void operator()(const PhonePaired& e) const {
    out["phoneId"] = e.phone_id;
    out["phoneName"] = e.phone_name;
  }
  // This event carries no fields, so its whole JSON is {"type":"phonesChanged"}, and StatusChanged
  // below works the same way.
  void operator()(const PhonesChanged&) const {}
  void operator()(const TransferProgress& e) const {
    out["phoneId"] = e.phone_id;
    out["phoneName"] = e.phone_name;
    out["transferId"] = e.transfer_id;
    out["filename"] = e.filename;
    out["receivedChunks"] = e.received_chunks;
    out["totalChunks"] = e.total_chunks;
    out["bytesReceived"] = e.bytes_received;
    out["size"] = e.size;
  }
  void operator()(const FileSaved& e) const {
    out["phoneId"] = e.phone_id;
    out["phoneName"] = e.phone_name;
    out["transferId"] = e.transfer_id;
    out["name"] = e.name;
    out["path"] = e.path;
    out["folderLabel"] = e.folder_label;
    out["size"] = e.size;
    out["savedAtMs"] = e.saved_at_ms;
  }
  void operator()(const TransferFailed& e) const {
    out["phoneName"] = e.phone_name;
    out["filename"] = e.filename;
    out["code"] = e.code;
    out["message"] = e.message;
  }
  void operator()(const StatusChanged&) const {}
  void operator()(const ErrorEvent& e) const { out["message"] = e.message; }
};

}  // namespace

void push_event(EventList& events, CoreEvent event) {
  events.push_back(std::move(event));
}

const char* event_type(const CoreEvent& event) {
  return std::visit(TypeName{}, event);
}

std::string event_json(const CoreEvent& event) {
  Json out = Json::object();
  out["type"] = event_type(event);
  // Runs after "type" has been written, so the type key always comes first.
  std::visit(Fields{out}, event);
  // Texts from phones may hold invalid UTF-8; replace it rather than fail mid-delivery.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ruskel::companion
