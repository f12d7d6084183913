/*
 * Turns an HTTP request into the dispatcher's ApiRequest and the dispatcher's ApiResponse back
 * into an HTTP reply. make_api_request normalises the path and headers. handle_request_blocking
 * runs Companion::handle, returns the body's buffer to the pool, and emits the request's events.
 * into_reply and error_response add a JSON content type and, when the response has an acceptable
 * signature, an x-ruskel-sig header.
 */
#include "core/server/bridge.h"

#include <algorithm>

#include "core/companion/companion.h"
#include "core/server/budget.h"
#include "core/server/server.h"

namespace ruskel::server {
namespace {

// TAB or 0x20-0x7E: the bytes a header value may carry to the dispatcher.
bool acceptable_value(std::string_view value) {
  // Any other byte, such as CR, LF or DEL, makes make_api_request drop the whole field; an empty
  // value passes.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Only ASCII letters change, so a header matches by name whatever case the client sent.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

std::string request_path(std::string_view target) {
  if (target.starts_with('/')) {
    return std::string(target);
  }
  // Absolute form: the path and query after "scheme://authority", as received.
  const auto scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto rest = target.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?");
    if (path_start != std::string_view::npos) {
      return std::string(rest.substr(path_start));
    }
  }
  return "/";  // authority form, asterisk form or nothing
}

protocol::ApiRequest make_api_request(std::string method, std::string_view target,
                                      const std::vector<HttpField>& fields, Bytes body) {
  protocol::ApiRequest request;
  request.method = std::move(method);
  request.path = request_path(target);
  for (const auto& field : fields) {
    if (acceptable_value(field.value)) {
      // Assignment overwrites, so a repeated name keeps its last acceptable value.
      request.headers[ascii_lower(field.name)] = field.value;
    }
  }
  request.body = std::move(body);
  return request;
}

protocol::ApiResponse handle_request_blocking(companion::Companion& companion,
                                              protocol::ApiRequest request) {
  companion::EventList events;
  auto response = companion.handle(request, events);
  // The body's buffer goes back to the pool only after handle has returned.
  body_buffers().give_back(std::move(request.body));
  // Every listener has seen the request's events before its reply leaves.
  companion.emit(std::move(events));
  return response;
}

HttpReply into_reply(protocol::ApiResponse response) {
  HttpReply reply;
  // A status that is not three digits, such as 42, becomes 500.
  reply.status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  reply.headers.push_back({"content-type", "application/json"});
  if (response.signature) {
    const bool valid =
        std::none_of(response.signature->begin(), response.signature->end(), [](char c) {
          const auto b = static_cast<unsigned char>(c);
          // A signature holding control bytes or DEL is left off, and the reply still goes out
          // without it.
          return (b < 0x20 && b != '\t') || b == 0x7F;
        });
    if (valid) {
      reply.headers.push_back({"x-ruskel-sig", *response.signature});
    }
  }
  reply.body = std::move(response.body);
  return reply;
}

HttpReply error_response(protocol::ErrorKind kind) {
  return into_reply(protocol::ApiResponse::error(kind));
}

}  // namespace ruskel::server
