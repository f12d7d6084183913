/*
 * Helpers and the EngineTest fixture that drive a Companion engine as a phone would. options()
 * builds settings on the temporary directory and the shared fake clock, and open() replaces
 * engine_ with a fresh engine built from them. send() hands a request to the engine and runs its
 * after-reply step. call() has the TestPhone sign a request at the fake clock's time and checks
 * any reply signature. pair, upload and complete are built on call.
 */
#include "tests/companion_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace ruskel::companion::testing {

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Returns only the permission bits, setuid, setgid and sticky included, so a directory created
// 0700 reads 0700 rather than 040700; a path that cannot be stat'ed gives 0, which matches none of
// the modes the tests expect.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return 0;
  }
  return info.st_mode & 07777;
}

Document make_document(std::string transfer_id, std::string filename, std::size_t size,
                       std::uint64_t chunk_size) {
  Document document{std::move(transfer_id), std::move(filename), Bytes(size), chunk_size};
  for (std::size_t i = 0; i < size; ++i) {
    // Each byte depends on its index and on the total size, so documents of different sizes
    // differ: for size 10, byte 0 is 10 and byte 1 is 41, and every value stays below 251.
    document.content[i] = static_cast<std::uint8_t>((i * 31 + size) % 251);
  }
  return document;
}

std::vector<std::string> event_types(const EventList& events) {
  std::vector<std::string> types;
  for (const auto& event : events) {
    types.emplace_back(event_type(event));
  }
  return types;
}

void EngineTest::SetUp() {
  open();
}

CompanionOptions EngineTest::options() const {
  CompanionOptions options;
  options.data_dir = data();
  options.identifier = "com.ruskel.test";
  options.version = "0.1.0";
  // The lambda holds its own copy of the shared pointer, so the engine's clock stays valid and
  // follows advance() and set_now() for as long as the engine lives.
  auto clock = clock_;
  options.clock = [clock] { return clock->load(); };
  // Secrets go to the owner-only file unless keychain_ was set before the engine is opened, as
  // make_waiting does.
  options.file_secrets = keychain_ == nullptr;
  options.keychain = keychain_;
  options.computer_name = "Office Mac.local";
  options.documents_dir = dir_ / "docs";
  return options;
}

void EngineTest::open() {
  // The old engine is released first: while it lives, a second engine on the same data directory
  // is refused.
  engine_.reset();
  auto opened = Companion::open(options());
  ASSERT_TRUE(opened) << opened.error().text();
  engine_ = *opened;
}

void EngineTest::make_waiting(TestPhone& phone) {
  keychain_ = std::make_shared<ruskel::testing::MemoryKeychain>();
  open();
  pair(phone);
  // Locking only after pairing means the reopened engine has the phone's pairing but cannot read
  // its keys.
  keychain_->locked = true;
  open();
}

PairOffer EngineTest::offer() {
  const auto secret =
      with_state(*engine_, [](CompanionState& state) { return state.offer.secret; });
  return PairOffer{engine_->companion_id(), TestPhone::b64url(engine_->public_key()),
                   TestPhone::b64url(secret)};
}

Reply EngineTest::send(const protocol::ApiRequest& request) {
  Reply reply;
  auto response = engine_->handle(request, reply.events);
  // Runs before status and body are copied, so a test sees the engine's state after this step,
  // just as a client would on its next request.
  if (response.after_reply) {
    response.after_reply();  // as the server does once the reply is out
  }
  reply.status = response.status;
  reply.body.assign(response.body.begin(), response.body.end());
  reply.signature = response.signature;
  return reply;
}

Reply EngineTest::send(const PhoneRequest& request) {
  protocol::ApiRequest api{request.method, request.path, request.body, {}};
  for (const auto& [name, value] : request.headers) {
    api.headers[name] = value;
  }
  return send(api);
}

void EngineTest::pair(TestPhone& phone) {
  const std::string body = phone.pair_body(offer());
  const auto reply = send(PhoneRequest{"POST", "/v1/pair", {}, Bytes(body.begin(), body.end())});
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(phone.finish_pairing(reply.body));
}

Reply EngineTest::call(TestPhone& phone, const std::string& method, const std::string& path,
                       ByteView body) {
  const auto request = phone.request(method, path, body, now());
  auto reply = send(request);
  if (reply.signature) {
    // The nonce is read from the third header the phone put on the request; the signature covers
    // status, nonce and body.
    const auto& nonce = request.headers[2].second;
    EXPECT_TRUE(phone.verify_reply(reply.status, nonce, as_bytes(reply.body), *reply.signature))
        << method << " " << path;
  }
  return reply;
}

Reply EngineTest::call(TestPhone& phone, const std::string& method, const std::string& path,
                       std::string_view body) {
  return call(phone, method, path, as_bytes(body));
}

Reply EngineTest::upload(TestPhone& phone, const Document& document) {
  auto reply = call(phone, "POST", "/v1/transfers", document.start_body());
  EXPECT_EQ(reply.status, 200) << reply.body;
  // EXPECT rather than ASSERT lets the loop go on after a failed chunk; a document with no chunks
  // returns the start reply.
  for (std::uint64_t i = 0; i < document.total_chunks(); ++i) {
    const Bytes sealed =
        phone.encrypt_chunk(document.transfer_id, i, document.total_chunks(), document.chunk(i));
    reply = call(phone, "PUT",
                 "/v1/transfers/" + document.transfer_id + "/chunks/" + std::to_string(i), sealed);
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  return reply;
}

Reply EngineTest::complete(TestPhone& phone, const std::string& transfer_id) {
  return call(phone, "POST", "/v1/transfers/" + transfer_id + "/complete");
}

}  // namespace ruskel::companion::testing
