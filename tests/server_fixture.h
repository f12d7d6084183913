#pragma once

// An engine on a temporary data directory with a settable clock, served by a real server on
// 127.0.0.1, and a phone that talks to it over HTTP.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/companion/companion.h"
#include "core/server/server.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_phone.h"

namespace ruskel::server::testing {

using ruskel::testing::Document;
using ruskel::testing::HttpConnection;
using ruskel::testing::HttpResponse;
using ruskel::testing::kStartMs;
using ruskel::testing::PhoneRequest;
using ruskel::testing::TestPhone;

// Every event the engine delivers, in order.
class EventLog {
 public:
  void add(const companion::CoreEvent& event);
  std::vector<std::string> types() const;
  // Each event's JSON form.
  std::vector<std::string> json() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> types_;
  std::vector<std::string> json_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  companion::CompanionOptions options() const;
  void open_engine();
  // The engine on 127.0.0.1, any port, no advertisement.
  ServerOptions server_options() const;
  // Starts the server on 127.0.0.1 with the wanted port (0 by default) and no advertisement.
  Result<std::shared_ptr<ServerHandle>> start_server(std::uint16_t port = 0,
                                                     std::string ip = "127.0.0.1");
  void start();

  std::int64_t now() const { return clock_->load(); }
  void set_now(std::int64_t ms) { clock_->store(ms); }

  // One request on a fresh connection.
  std::optional<HttpResponse> send(const PhoneRequest& request);
  // A signed request at the engine's time.
  std::optional<HttpResponse> call(TestPhone& phone, const std::string& method,
                                   const std::string& path, ByteView body = {});
  // Pairs over HTTP with the server's current offer.
  void pair(TestPhone& phone);
  // Starts the document and checks the reply.
  void start_transfer(TestPhone& phone, const Document& document);

  std::filesystem::path destination() const { return dir_ / "docs"; }
  std::uint16_t port() const { return handle_->port(); }

  ruskel::testing::TempDir dir_;
  ServerLimits limits_;  // what the server is started with
  std::shared_ptr<std::atomic<std::int64_t>> clock_ =
      std::make_shared<std::atomic<std::int64_t>>(kStartMs);
  std::shared_ptr<companion::Companion> engine_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<ServerHandle> handle_;
};

// A document of `size` bytes with a recognisable pattern.
Document make_document(std::string transfer_id, std::size_t size, std::uint64_t chunk_size);

}  // namespace ruskel::server::testing
