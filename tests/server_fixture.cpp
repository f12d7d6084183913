/*
 * Implements the server test fixture. EventLog records each companion event's type and JSON under
 * a mutex. ServerTest creates a runtime and opens a Companion engine in SetUp. start() launches a
 * server on loopback, and helpers send phone requests, pair a phone and start transfers.
 * server_options reads engine_ and pair reads handle_, so the engine must be open before start()
 * and start() must run before pair.
 */
#include "tests/server_fixture.h"

namespace ruskel::server::testing {

void EventLog::add(const companion::CoreEvent& event) {
  std::lock_guard lock(mutex_);
  // Both vectors grow together, so the same index refers to the same event in each.
  types_.emplace_back(companion::event_type(event));
  json_.push_back(companion::event_json(event));
}

// Returns a copy taken under the lock, so callers can read while events keep arriving.
std::vector<std::string> EventLog::json() const {
  std::lock_guard lock(mutex_);
  return json_;
}

std::vector<std::string> EventLog::types() const {
  std::lock_guard lock(mutex_);
  return types_;
}

companion::CompanionOptions ServerTest::options() const {
  companion::CompanionOptions o;
  o.data_dir = dir_ / "data";
  o.identifier = "app.ruskel.test";
  o.version = "0.1.0";
  o.folder = destination();
  o.display_name = "Test Mac";
  // The engine reads the shared clock each time, so tests move time by storing a new value into
  // it.
  o.clock = [clock = clock_] { return clock->load(); };
  o.file_secrets = true;
  return o;
}

void ServerTest::open_engine() {
  auto opened = companion::Companion::open(options());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  engine_ = std::move(*opened);
  // The listener captures its own copy of events_ rather than this.
  engine_->add_listener([log = events_](const companion::CoreEvent& e) { log->add(e); });
}

ServerOptions ServerTest::server_options() const {
  ServerOptions o;
  o.companion = engine_;
  // Port 0 and loopback with no advertising are the defaults; start_server can override port and
  // ip.
  o.port = 0;
  o.ip = "127.0.0.1";
  o.advertise = false;
  o.limits = limits_;
  return o;
}

Result<std::shared_ptr<ServerHandle>> ServerTest::start_server(std::uint16_t port, std::string ip) {
  ServerOptions o = server_options();
  o.port = port;
  o.ip = std::move(ip);
  return server::start(*runtime_, o);
}

void ServerTest::start() {
  auto started = start_server();
  ASSERT_TRUE(started.has_value()) << started.error().text();
  handle_ = std::move(*started);
}

void ServerTest::SetUp() {
  runtime_ = std::make_unique<Runtime>(2, 8);
  open_engine();
}

// The server is stopped and released before the runtime is destroyed.
void ServerTest::TearDown() {
  if (handle_) {
    handle_->stop();
    handle_.reset();
  }
  runtime_.reset();
}

std::optional<HttpResponse> ServerTest::send(const PhoneRequest& request) {
  // Each request opens a fresh connection.
  HttpConnection connection(port());
  return connection.exchange(ruskel::testing::wire(request));
}

std::optional<HttpResponse> ServerTest::call(TestPhone& phone, const std::string& method,
                                             const std::string& path, ByteView body) {
  // The phone builds the request for the fixture's current time from now().
  return send(phone.request(method, path, body, now()));
}

void ServerTest::pair(TestPhone& phone) {
  // Reads the pairing offer from the URL the running server hands out, then posts the phone's pair
  // body with no extra headers. Pairing succeeds only on status 200 and if the phone accepts the
  // reply.
  const auto offer = ruskel::testing::PairOffer::from_url(handle_->pairing_offer(10000).url);
  ASSERT_TRUE(offer.has_value());
  const std::string body = phone.pair_body(*offer);
  const auto reply = send(PhoneRequest{"POST", "/v1/pair", {}, Bytes(body.begin(), body.end())});
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200) << reply->body;
  ASSERT_TRUE(phone.finish_pairing(reply->body));
}

void ServerTest::start_transfer(TestPhone& phone, const Document& document) {
  const std::string body = document.start_body();
  const auto reply = call(phone, "POST", "/v1/transfers", as_bytes(body));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200) << reply->body;
}

// Content byte i is (131·i + i/4099) & 0xFF; for example i = 1 gives 131 and i = 2 gives 262 & 255
// = 6. The i/4099 term shifts the pattern every 4099 bytes. The filename is "Scan <id>.pdf".
Document make_document(std::string transfer_id, std::size_t size, std::uint64_t chunk_size) {
  Document d;
  d.transfer_id = std::move(transfer_id);
  d.filename = "Scan " + d.transfer_id + ".pdf";
  d.chunk_size = chunk_size;
  d.content.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    d.content[i] = static_cast<std::uint8_t>((i * 131 + i / 4099) & 0xFF);
  }
  return d;
}

}  // namespace ruskel::server::testing
