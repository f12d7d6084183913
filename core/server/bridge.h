#pragma once

// The request bridge, without the HTTP library's types: an HTTP request as the dispatcher sees it,
// and its reply back as HTTP.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/protocol.h"

namespace ruskel::companion {
class Companion;
}

namespace ruskel::server {

struct HttpField {
  std::string name;
  std::string value;
};

struct HttpReply {
  std::uint16_t status = 200;
  std::vector<HttpField> headers;
  Bytes body;
};

// The path handed to the dispatcher: the target's path and query as received, "/" without one.
std::string request_path(std::string_view target);
// The request as the dispatcher sees it: lower-case header names, only values of TAB and
// 0x20-0x7E bytes, the last acceptable value of a repeated name.
protocol::ApiRequest make_api_request(std::string method, std::string_view target,
                                      const std::vector<HttpField>& fields, Bytes body);
// Companion::handle, then delivery of the request's events; runs on the blocking pool.
protocol::ApiResponse handle_request_blocking(companion::Companion& companion,
                                              protocol::ApiRequest request);
HttpReply into_reply(protocol::ApiResponse response);
// The bridge's own unsigned error replies (too_large, internal).
HttpReply error_response(protocol::ErrorKind kind);

}  // namespace ruskel::server
