/*
 * A small HTTP/1.1 test client over a loopback TCP connection. HttpConnection::receive reads into
 * pending_ until one whole response is there and parses it. It keeps any further bytes for the
 * next call, so responses on one connection come out in order. closed_by_peer and
 * drain_until_closed tell whether the server ended the connection, and wire formats a PhoneRequest
 * as request text.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

namespace ruskel::testing {
namespace {

// The unsigned char cast keeps tolower defined for bytes above 127.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::size_t HttpResponse::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.first, name)) {
      return h.second;
    }
  }
  return {};
}

// On a bad source_ip or a failed connect, fd_ is left -1, so later sends return false and receives
// return nullopt.
HttpConnection::HttpConnection(std::uint16_t port, const char* source_ip) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source_ip != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source_ip, &source.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<HttpResponse> HttpConnection::receive() {
  std::array<char, 65536> buf{};
  auto fill = [&]() {
    const ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
    if (got <= 0) {
      return false;
    }
    pending_.append(buf.data(), static_cast<std::size_t>(got));
    return true;
  };
  std::size_t head_end = 0;
  // Bytes left over from an earlier response count first; if the peer closes before the head ends,
  // the result is nullopt.
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      return std::nullopt;
    }
  }
  HttpResponse response;
  const std::string head = pending_.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // The code is the three characters after "HTTP/1.1 ", for example 200 from "HTTP/1.1 200 OK".
  response.status = static_cast<std::uint16_t>(std::atoi(status_line.substr(9, 3).c_str()));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    // Split at the first colon, with leading spaces dropped: "content-length: 5" gives
    // content-length and 5.
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  // Only content-length framing is read; without that header strtoull sees "" and the body is
  // empty.
  const std::size_t length = std::strtoull(response.header("content-length").c_str(), nullptr, 10);
  const std::size_t body_start = head_end + 4;
  while (pending_.size() < body_start + length) {
    if (!fill()) {
      return std::nullopt;
    }
  }
  response.body = pending_.substr(body_start, length);
  // Only this response's bytes are dropped, so a pipelined next response stays in pending_.
  pending_.erase(0, body_start + length);
  return response;
}

bool HttpConnection::closed_by_peer(int wait_ms) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout counts as still open. The peek leaves pending data unread, and only end of stream or
  // an error counts as closed.
  if (::poll(&p, 1, wait_ms) <= 0) {
    return false;
  }
  char byte = 0;
  return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;  // end of stream or reset
}

bool HttpConnection::drain_until_closed(int wait_ms) {
  // One deadline covers every read; received data is kept in pending_, and false means the
  // connection was still open at the deadline.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::array<char, 65536> buf{};
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    const ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
    if (got <= 0) {
      return true;  // end of stream or reset
    }
    pending_.append(buf.data(), static_cast<std::size_t>(got));
  }
}

std::string wire(const PhoneRequest& request,
                 const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = request.method + " " + request.path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto& [name, value] : request.headers) {
    out += name + ": " + value + "\r\n";
  }
  for (const auto& [name, value] : extra) {
    out += name + ": " + value + "\r\n";
  }
  // content-length is always sent, 0 for an empty body.
  out += "content-length: " + std::to_string(request.body.size()) + "\r\n\r\n";
  out.append(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  return out;
}

}  // namespace ruskel::testing
