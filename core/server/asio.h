#pragma once

// The networking library's names as the server's own files use them.

// Asio's coroutine support needs <utility> before it (std::exchange).
#include <utility>

#include <chrono>

#include <boost/asio.hpp>

namespace ruskel::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;

}  // namespace ruskel::server
