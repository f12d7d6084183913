// Uploads one large document straight into the engine (no HTTP) and completes it, printing the
// time of each phase and the peak memory, which the streamed completion must keep near one chunk.
//   completion [size in MiB, default 256]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sodium.h>

#include "core/companion/companion.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_phone.h"

namespace {

using namespace ruskel;
using Clock = std::chrono::steady_clock;

// Bytes per chunk, 8 MiB; it must equal the chunkSize written into the start body below, or the
// declared chunking and the uploaded chunks disagree.
constexpr std::uint64_t kChunk = 8388608;

// ru_maxrss is a high-water mark in KiB on Linux that never falls, so a later reading covers
// everything before it too.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Chunk i of the document: a byte pattern that differs per chunk.
Bytes chunk_of(std::uint64_t index, std::uint64_t length) {
  Bytes bytes(length);
  for (std::uint64_t i = 0; i < length; ++i) {
    // Adding index * 7 shifts the pattern per chunk: byte 0 is 0 in chunk 0, 7 in chunk 1 and 14
    // in chunk 2, so chunks sent in the wrong order or under the wrong index change the hash.
    bytes[i] = static_cast<std::uint8_t>((i + index * 7) % 253);
  }
  return bytes;
}

// Turns a phone's request into the engine's own request type and calls the handler directly, with
// no socket in between; the events the handler emits are dropped.
protocol::ApiResponse send(companion::Companion& engine, const testing::PhoneRequest& request) {
  protocol::ApiRequest api{request.method, request.path, request.body, {}};
  for (const auto& [name, value] : request.headers) {
    api.headers[name] = value;
  }
  companion::EventList events;
  return engine.handle(api, events);
}

}  // namespace

int main(int argc, char** argv) {
  // The MiB count is shifted into bytes, so 256 gives 268435456 and 32 chunks; rounding up makes
  // 10 MiB two chunks, the last of 2 MiB.
  const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
  const std::uint64_t total = (size + kChunk - 1) / kChunk;
  testing::TempDir dir;
  companion::CompanionOptions options;
  options.data_dir = dir / "data";
  options.version = "bench";
  options.file_secrets = true;
  options.folder = dir / "out";
  auto opened = companion::Companion::open(options);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().text().c_str());
    return 1;
  }
  auto& engine = **opened;

  testing::TestPhone phone("bench-phone");
  // Builds the pairing offer from the engine's own id, key and current secret, in place of the
  // link a phone would scan.
  const auto secret = engine.current_offer(0).secret;
  const std::string pair_body = phone.pair_body(
      testing::PairOffer{engine.companion_id(), testing::TestPhone::b64url(engine.public_key()),
                         testing::TestPhone::b64url(secret)});
  const auto paired =
      send(engine, {"POST", "/v1/pair", {}, Bytes(pair_body.begin(), pair_body.end())});
  if (!phone.finish_pairing(as_text(paired.body))) {
    std::fprintf(stderr, "pairing failed\n");
    return 1;
  }

  crypto_hash_sha256_state digest;
  crypto_hash_sha256_init(&digest);
  // Regenerates each chunk for hashing instead of keeping the document, so memory holds one chunk
  // at a time.
  for (std::uint64_t i = 0; i < total; ++i) {
    const Bytes chunk = chunk_of(i, std::min(kChunk, size - i * kChunk));
    crypto_hash_sha256_update(&digest, chunk.data(), chunk.size());
  }
  std::array<std::uint8_t, 32> sum{};
  crypto_hash_sha256_final(&digest, sum.data());
  std::string hex(65, '\0');
  sodium_bin2hex(hex.data(), hex.size(), sum.data(), sum.size());
  // sodium_bin2hex writes a terminating NUL, which pop_back drops to leave 64 hex digits.
  hex.pop_back();
  const std::string start = R"({"transferId":"bench-transfer","filename":"Bench","size":)" +
                            std::to_string(size) + R"(,"sha256":")" + hex +
                            R"(","chunkSize":8388608,"totalChunks":)" + std::to_string(total) + "}";
  // The reply is not checked; a refused start shows up as a non-200 reply to the first chunk.
  send(engine, phone.request("POST", "/v1/transfers", as_bytes(start), engine.now()));

  auto began = Clock::now();
  for (std::uint64_t i = 0; i < total; ++i) {
    const Bytes sealed = phone.encrypt_chunk("bench-transfer", i, total,
                                             chunk_of(i, std::min(kChunk, size - i * kChunk)));
    const auto reply = send(
        engine, phone.request("PUT", "/v1/transfers/bench-transfer/chunks/" + std::to_string(i),
                              sealed, engine.now()));
    if (reply.status != 200) {
      std::fprintf(stderr, "chunk %llu: %d\n", static_cast<unsigned long long>(i), reply.status);
      return 1;
    }
  }
  const double upload_s = seconds_since(began);
  // Read before completion, so a larger figure afterwards is the peak that completion alone added.
  const long before_kib = peak_rss_kib();

  began = Clock::now();
  const auto done = send(
      engine, phone.request("POST", "/v1/transfers/bench-transfer/complete", {}, engine.now()));
  const double complete_s = seconds_since(began);
  if (done.status != 200) {
    std::fprintf(stderr, "completion: %d %s\n", done.status, as_text(done.body).data());
    return 1;
  }
  std::printf("document           %llu MiB in %llu chunks\n",
              static_cast<unsigned long long>(size >> 20), static_cast<unsigned long long>(total));
  std::printf("chunk uploads      %.2f s (%.1f MiB/s)\n", upload_s,
              static_cast<double>(size >> 20) / upload_s);
  std::printf("completion         %.2f s (%.1f MiB/s)\n", complete_s,
              static_cast<double>(size >> 20) / complete_s);
  std::printf("peak memory        %ld KiB before completion, %ld KiB after\n", before_kib,
              peak_rss_kib());
  return 0;
}
