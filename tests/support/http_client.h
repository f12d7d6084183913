#pragma once

// A plain HTTP/1.1 client over a loopback TCP socket that sends exactly the bytes it is given, so
// tests can put duplicate, oddly cased or non-ASCII headers on the wire.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "tests/support/test_phone.h"

namespace ruskel::testing {

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;

  // How many headers have this name (compared without case), and the first one's value.
  std::size_t count(std::string_view name) const;
  std::string header(std::string_view name) const;
};

class HttpConnection {
 public:
  // Connects to 127.0.0.1:port, from the given loopback address (such as 127.0.0.2, to stand for
  // another device) when there is one; connected() tells whether that worked.
  explicit HttpConnection(std::uint16_t port, const char* source_ip = nullptr);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one response (Content-Length framing); nothing when the connection ends first.
  std::optional<HttpResponse> receive();
  // Whether the server has closed the connection (reads end of stream within the wait).
  bool closed_by_peer(int wait_ms);
  // Reads and drops whatever arrives until the server closes the connection; false when it is
  // still open after the wait. The bytes read are in dropped().
  bool drain_until_closed(int wait_ms);
  const std::string& dropped() const { return pending_; }

  std::optional<HttpResponse> exchange(std::string_view request_bytes) {
    return send(request_bytes) ? receive() : std::nullopt;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// The request's bytes on the wire: its headers in order, then extra ones, then the body.
std::string wire(const PhoneRequest& request,
                 const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace ruskel::testing
