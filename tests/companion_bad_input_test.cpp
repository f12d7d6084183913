// Malformed and hostile requests: none may crash the engine or write outside the data directory
// and the destination folder.

#include <random>

#include "tests/companion_fixture.h"

namespace ruskel::companion::testing {
namespace {

// Fixture that pairs phone_ before each test, so signed calls reach the routes, and that can list
// any file written outside the two allowed folders.
class BadInputTest : public EngineTest {
 protected:
  // The base setup runs first and the pairing after it, so every test body starts with phone_
  // already known to the engine.
  void SetUp() override {
    EngineTest::SetUp();
    pair(phone_);
  }
  // Every file below the test folder that lies outside the data directory and the destination.
  std::vector<fs::path> stray_files() {
    std::vector<fs::path> stray;
    // The walk is recursive, so a file that lands in any nested folder under dir_ is still found.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      const auto path = entry.path().string();
      // The test is a string prefix on the full path, so anything at any depth under data() or
      // destination() is allowed. Directories are skipped, so only files count as stray.
      if (!path.starts_with(data().string()) && !path.starts_with(destination().string()) &&
          !entry.is_directory()) {
        stray.push_back(entry.path());
      }
    }
    return stray;
  }
  // Its id is also the x-ruskel-phone value of the hand-built requests in
  // RandomRequestsNeverCrash.
  TestPhone phone_{"phone-0001"};
};

// Hostile ids must be refused at start (400) and be unknown to GET and DELETE (404). Hostile names
// that are accepted must still be saved directly in destination(), with no slash in the saved
// name.
TEST_F(BadInputTest, HostileTransferIdsAndNamesStayInside) {
  // A single 3-byte content is hashed once. Every start body declares size 3, chunkSize 3 and one
  // chunk, so one chunk upload is enough to complete it.
  const std::string sha = TestPhone::sha256_hex(as_bytes("abc"));
  const auto start = [&](const std::string& id, const std::string& name) {
    return R"({"transferId":")" + id + R"(","filename":")" + name + R"(","size":3,"sha256":")" +
           sha + R"(","chunkSize":3,"totalChunks":1})";
  };
  const std::vector<std::string> ids{"../../../../tmp/x", "..%2F..%2Fescape", "a/b/c/d/e/f",
                                     "transfer-01\\u0000x", "%2e%2e%2f%2e%2e"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(call(phone_, "POST", "/v1/transfers", start(id, "x")).status, 400);
    // The same id is used as a path segment. A 404 shows that no transfer was created and that
    // path-like ids resolve to nothing.
    EXPECT_EQ(call(phone_, "GET", "/v1/transfers/" + id).status, 404);
    EXPECT_EQ(call(phone_, "DELETE", "/v1/transfers/" + id).status, 404);
  }
  const std::vector<std::string> names{"../../../escape", "/etc/passwd", "..",         "a/../../b",
                                       "\\u202Egnp.exe",  "\\u0000",     "C:\\\\evil", "\xff\xfe"};
  // Each name gets its own plain id (transfer-00, transfer-01, ...), so the name is the only
  // hostile part of the start.
  int n = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string id = "transfer-0" + std::to_string(n++);
    const auto reply = call(phone_, "POST", "/v1/transfers", start(id, name));
    // Refusing a name is acceptable. Only names the engine accepts have to be saved safely.
    if (reply.status != 200) {
      continue;  // not JSON text (the raw invalid UTF-8): refused, fine
    }
    // This is the single chunk, index 0 of 1, sealed for this id. Its reply is not checked; the
    // completion below is.
    call(phone_, "PUT", "/v1/transfers/" + id + "/chunks/0",
         phone_.encrypt_chunk(id, 0, 1, as_bytes("abc")));
    const auto done = complete(phone_, id);
    ASSERT_EQ(done.status, 200) << done.body;
    // std::get throws if the first event is not FileSaved, which fails the test.
    const auto saved = std::get<FileSaved>(done.events.at(0));
    // If the parent is exactly destination(), the name neither climbed out of it nor created a
    // subfolder.
    EXPECT_EQ(fs::path(saved.path).parent_path(), destination());
    EXPECT_EQ(saved.name.find('/'), std::string::npos);
  }
  // This is checked after every name has been tried.
  EXPECT_EQ(stray_files(), std::vector<fs::path>{});
}

// 400 requests mix random methods, paths and bodies. Each must get a status of at least 200, and a
// signed status request must still succeed afterwards.
TEST_F(BadInputTest, RandomRequestsNeverCrash) {
  // The fixed seed makes the same sequence of requests on every run.
  std::mt19937 random(12345);
  // Returns a random length from 0 to max inclusive, with every byte drawn from the full range,
  // NUL included.
  const auto bytes = [&](std::size_t max) {
    std::string text(random() % (max + 1), '\0');
    for (auto& c : text)
      c = static_cast<char>(random() % 256);
    return text;
  };
  // The empty path is included on purpose.
  const std::vector<std::string> paths{
      "/v1/hello",  "/v1/pair", "/v1/status", "/v1/transfers", "/v1/transfers/x/chunks/1",
      "/v1/unpair", ""};
  const std::vector<std::string> bodies{
      "{",
      "[]",
      "null",
      R"({"v":1e999})",
      R"({"size":1e309})",
      R"({"transferId":"transfer-01","filename":"a","size":99999999999999999999999,"sha256":"a"})",
      R"({"v":1,"phoneId":"phone-0009","phonePk":"","proof":""})",
      "\"\xed\xa0\x80\"",
      std::string(10000, '[')};
  for (int i = 0; i < 400; ++i) {
    // Every third request gets a random method of 0 to 6 bytes. The others alternate: odd i uses
    // POST and even i uses PUT. For example, i=3 is random, i=4 is PUT and i=5 is POST.
    const std::string method = i % 3 == 0 ? bytes(6) : (i % 2 ? "POST" : "PUT");
    std::string path = paths[random() % paths.size()];
    // Every fifth path gets up to 12 random bytes appended.
    if (i % 5 == 0)
      path += bytes(12);
    // Odd i picks one of the malformed canned bodies. Even i uses random bytes: up to 5000 when i
    // is also a multiple of 7 (0, 14, 28, ...), otherwise up to 100.
    const std::string body =
        i % 2 ? bodies[random() % bodies.size()] : bytes(i % 7 == 0 ? 5000 : 100);
    // Half of them properly signed, so they reach the routes.
    if (i % 2 == 0) {
      // call signs the request as phone_, so it passes authentication.
      const auto reply = call(phone_, method, path, body);
      EXPECT_GE(reply.status, 200);
    } else {
      // This request is built by hand with random time, nonce and signature values, so it claims
      // phone_'s id but carries headers that cannot verify.
      protocol::ApiRequest request{method,
                                   path,
                                   Bytes(body.begin(), body.end()),
                                   {{"x-ruskel-phone", phone_.id()},
                                    {"x-ruskel-time", bytes(20)},
                                    {"x-ruskel-nonce", bytes(200)},
                                    {"x-ruskel-sig", bytes(43)}}};
      // send passes the request on as built, without signing it.
      EXPECT_GE(send(request).status, 200);
    }
  }
  // The engine must still serve a properly signed request after the barrage.
  EXPECT_EQ(call(phone_, "GET", "/v1/status").status, 200);
  EXPECT_EQ(stray_files(), std::vector<fs::path>{});
}

}  // namespace
}  // namespace ruskel::companion::testing
