// End-to-end transfer benchmark: pairs with a companion-fixture process over loopback, sends one
// document in chunks (several uploads in flight if asked), completes it, and compares the time,
// the server's CPU and its peak memory with a plain POSIX write of the same bytes with the same
// number of fsyncs on the same disk.
//
//   transfer [--size MiB] [--chunk-size KiB] [--parallel N] [--dir DIR] [--no-strace]
//            [--fixture PROGRAM]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/test_phone.h"

namespace fs = std::filesystem;
using ruskel::Bytes;
using ruskel::testing::ChildProcess;
using ruskel::testing::HttpConnection;
using ruskel::testing::TestPhone;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

struct Options {
  std::size_t size = 64U << 20;
  std::size_t chunk = 1U << 20;
  unsigned parallel = 1;
  fs::path dir;
  bool strace = true;
  std::string fixture = RUSKEL_FIXTURE;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The companion's process: CPU seconds so far and peak resident memory, from /proc.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto after = text.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(after + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024.0;
    }
  }
  return 0;
}

struct Figures {
  double seconds = 0;
  double cpu = 0;
  double rss_mib = 0;
  std::size_t fsyncs = 0;
  double completion_seconds = 0;  // the complete request alone
};

// The document's bytes, made piece by piece so the floor's writer need not hold them all.
class ContentStream {
 public:
  void fill(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      out[i] = static_cast<std::uint8_t>(x_);
    }
  }

 private:
  std::uint64_t x_ = 0x9E3779B97F4A7C15ULL;
};

Bytes make_content(std::size_t size) {
  Bytes content(size);
  ContentStream().fill(content.data(), size);
  return content;
}

// Runs one transfer through a fresh fixture. With `count_fsyncs` the fixture runs under strace
// and only the number of fsync calls is of interest.
Figures run_transfer(const Options& o, const Bytes& content, const fs::path& root,
                     bool count_fsyncs) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "docs");
  std::vector<std::string> argv;
  const fs::path trace = root / "strace.txt";
  if (count_fsyncs) {
    argv = {"strace", "-f", "-e", "trace=fsync,fdatasync,rename", "-o", trace.string()};
  }
  for (const std::string& a :
       {o.fixture, std::string("--data-dir"), (root / "data").string(), std::string("--port"),
        std::string("0"), std::string("--file-secrets"), std::string("--folder"),
        (root / "docs").string(), std::string("--no-advertise")}) {
    argv.push_back(a);
  }
  ChildProcess fixture(argv);
  const auto first = nlohmann::json::parse(fixture.read_line());
  const auto port = first["port"].get<std::uint16_t>();
  const auto offer = ruskel::testing::PairOffer::from_url(first["pairingUrl"].get<std::string>());

  TestPhone phone("bench-phone-0001", "Bench");
  const std::string pair_body = phone.pair_body(*offer);
  {
    HttpConnection c(port);
    const auto reply = c.exchange(
        ruskel::testing::wire({"POST", "/v1/pair", {}, Bytes(pair_body.begin(), pair_body.end())}));
    if (!reply || reply->status != 200 || !phone.finish_pairing(reply->body)) {
      std::fprintf(stderr, "pairing failed\n");
      std::exit(1);
    }
  }
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  ruskel::testing::Document doc;
  doc.transfer_id = "bench-transfer-1";
  doc.filename = "Bench.pdf";
  doc.content = content;
  doc.chunk_size = o.chunk;
  const std::string start_body = doc.start_body();
  // Everything the phone computes is done before the clock starts.
  std::vector<std::string> chunk_requests;
  for (std::uint64_t i = 0; i < doc.total_chunks(); ++i) {
    const Bytes sealed = phone.encrypt_chunk(doc.transfer_id, i, doc.total_chunks(), doc.chunk(i));
    chunk_requests.push_back(ruskel::testing::wire(
        phone.request("PUT", "/v1/transfers/" + doc.transfer_id + "/chunks/" + std::to_string(i),
                      sealed, now_ms())));
  }
  const std::string start_request = ruskel::testing::wire(
      phone.request("POST", "/v1/transfers", ruskel::as_bytes(start_body), now_ms()));
  const std::string complete_request = ruskel::testing::wire(
      phone.request("POST", "/v1/transfers/" + doc.transfer_id + "/complete", {}, now_ms()));

  const double cpu_before = process_cpu_seconds(fixture.pid());
  const auto started = std::chrono::steady_clock::now();
  auto expect_ok = [](const std::optional<ruskel::testing::HttpResponse>& reply, const char* what) {
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "%s failed: %s\n", what, reply ? reply->body.c_str() : "no reply");
      std::exit(1);
    }
  };
  {
    HttpConnection c(port);
    expect_ok(c.exchange(start_request), "start");
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> uploaders;
  for (unsigned t = 0; t < o.parallel; ++t) {
    uploaders.emplace_back([&] {
      HttpConnection c(port);
      for (std::size_t i = next++; i < chunk_requests.size(); i = next++) {
        expect_ok(c.exchange(chunk_requests[i]), "chunk");
      }
    });
  }
  for (auto& t : uploaders) {
    t.join();
  }
  const auto completing = std::chrono::steady_clock::now();
  {
    HttpConnection c(port);
    expect_ok(c.exchange(complete_request), "complete");
  }
  Figures f;
  f.completion_seconds = seconds_since(completing);
  f.seconds = seconds_since(started);
  f.cpu = process_cpu_seconds(fixture.pid()) - cpu_before;
  f.rss_mib = peak_rss_mib(fixture.pid());
  fixture.close_input();
  fixture.wait();
  if (count_fsyncs) {
    // The transfer's fsyncs: from the one before the transfer's meta.json is renamed into place
    // (the first rename into partials/), leaving out those of start-up and pairing.
    std::ifstream in(trace);
    std::string line;
    bool started_transfer = false;
    while (std::getline(in, line)) {
      const bool is_sync =
          line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos;
      if (!started_transfer && line.find("rename(") != std::string::npos &&
          line.find("/partials/") != std::string::npos) {
        started_transfer = true;
        f.fsyncs += 1;
      } else if (started_transfer && is_sync) {
        f.fsyncs += 1;
      }
    }
  }
  return f;
}

// The same bytes written to a file beside the received one, in chunk-sized writes, with the same
// number of fsyncs spread over the writes. It runs as a fresh process (this program with
// --floor-child) so that its CPU time and peak memory are its own; only the writes and fsyncs are
// timed, not the making of the bytes.
Figures run_floor(const Options& o, const fs::path& self, const fs::path& root,
                  std::size_t fsyncs) {
  fs::create_directories(root / "docs");
  ChildProcess child({self.string(), "--floor-child", (root / "docs" / "floor.bin").string(),
                      std::to_string(o.size), std::to_string(o.chunk), std::to_string(fsyncs)});
  const auto result = nlohmann::json::parse(child.read_line());
  child.wait();
  Figures f;
  f.seconds = result["seconds"].get<double>();
  f.cpu = result["cpu"].get<double>();
  f.rss_mib = result["rssMiB"].get<double>();
  f.fsyncs = fsyncs;
  return f;
}

double cpu_seconds_of_self() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int floor_child(const fs::path& target, std::size_t size, std::size_t chunk, std::size_t fsyncs) {
  ContentStream stream;  // the same bytes as the document, one chunk at a time
  Bytes piece(chunk);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::size_t writes = (size + chunk - 1) / chunk;
  std::size_t synced = 0;
  double cpu = 0;
  double seconds = 0;
  for (std::size_t i = 0; i < writes; ++i) {
    const std::size_t n = std::min(chunk, size - i * chunk);
    stream.fill(piece.data(), n);
    // Only the writing and the flushing are measured.
    const double cpu_before = cpu_seconds_of_self();
    const auto started = std::chrono::steady_clock::now();
    if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n)) {
      return 1;
    }
    // fsyncs spread evenly over the writes, the rest after the last one.
    while (synced < fsyncs && (synced * writes < (i + 1) * fsyncs || i + 1 == writes)) {
      ::fsync(fd);
      ++synced;
    }
    seconds += seconds_since(started);
    cpu += cpu_seconds_of_self() - cpu_before;
  }
  ::close(fd);
  // The memory map's own peak: ru_maxrss would carry the forking parent's peak over the exec.
  const double rss = peak_rss_mib(::getpid());
  std::printf("%s\n",
              nlohmann::json{{"seconds", seconds}, {"cpu", cpu}, {"rssMiB", rss}}.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--floor-child") {
    return floor_child(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]));
  }
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      o.size = std::stoul(argv[++i]) << 20;
    } else if (arg == "--chunk-size" && i + 1 < argc) {
      o.chunk = std::stoul(argv[++i]) << 10;
    } else if (arg == "--parallel" && i + 1 < argc) {
      o.parallel = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      o.dir = argv[++i];
    } else if (arg == "--fixture" && i + 1 < argc) {
      o.fixture = argv[++i];
    } else if (arg == "--no-strace") {
      o.strace = false;
    } else {
      std::fprintf(stderr,
                   "usage: transfer [--size MiB] [--chunk-size KiB] [--parallel N] [--dir DIR] "
                   "[--no-strace] [--fixture PROGRAM]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (o.dir.empty()) {
    o.dir = fs::temp_directory_path() / ("ruskel-bench-" + std::to_string(::getpid()));
  }
  const Bytes content = make_content(o.size);
  const std::size_t chunks = (o.size + o.chunk - 1) / o.chunk;

  // The fsyncs the companion makes for this transfer, counted once under strace.
  std::size_t fsyncs = chunks + 4;
  bool counted = false;
  if (o.strace && std::system("command -v strace >/dev/null 2>&1") == 0) {
    fsyncs = run_transfer(o, content, o.dir / "count", true).fsyncs;
    counted = true;
  }
  const Figures e2e = run_transfer(o, content, o.dir / "run", false);
  const Figures floor = run_floor(o, fs::canonical("/proc/self/exe"), o.dir / "run", fsyncs);
  std::error_code ec;
  fs::remove_all(o.dir, ec);

  const double mib = static_cast<double>(o.size) / kMiB;
  std::printf("document %.0f MiB in %zu chunks of %zu KiB, %u upload(s) in flight\n", mib, chunks,
              o.chunk >> 10, o.parallel);
  std::printf("fsyncs: %zu (%s)\n", fsyncs, counted ? "counted with strace" : "estimated");
  std::printf("%-12s %10s %10s %12s\n", "", "MB/s", "CPU s", "peak RSS MiB");
  std::printf("%-12s %10.1f %10.3f %12.1f\n", "end to end", mib / e2e.seconds, e2e.cpu,
              e2e.rss_mib);
  std::printf("%-12s %10.1f %10.3f %12.1f\n", "floor", mib / floor.seconds, floor.cpu,
              floor.rss_mib);
  const double ratio = floor.seconds / e2e.seconds;
  const double target_ratio = o.parallel >= 4 ? 0.9 : 0.8;
  const double rss_limit = 48.0 + 16.0 * o.parallel;
  const double extra_cpu_ms = (e2e.cpu - floor.cpu) * 1000.0 / mib;
  std::printf(
      "of the end-to-end time: chunk uploads %.3f s, completion %.3f s (reads the chunks "
      "back, hashes and writes the document)\n",
      e2e.seconds - e2e.completion_seconds, e2e.completion_seconds);
  std::printf("speed ratio (end to end / floor): %.2f (target >= %.1f)\n", ratio, target_ratio);
  std::printf("server peak RSS: %.1f MiB (target <= %.0f MiB)\n", e2e.rss_mib, rss_limit);
  std::printf("extra CPU beyond the floor: %.2f ms per MiB (target <= 3)\n", extra_cpu_ms);

  // What the companion's per-byte steps cost on this machine, measured with the companion's own
  // hash and the phone's sealing: every byte is hashed twice (the request body's digest, the
  // finished document's) and decrypted once (sealing costs about what opening does).
  auto started = std::chrono::steady_clock::now();
  std::ignore = ruskel::crypto::sha256(content);
  const double sha_ms = seconds_since(started) * 1000.0 / mib;
  TestPhone sealer("bench-phone-0002");
  started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t begin = i * o.chunk;
    const std::size_t n = std::min(o.chunk, o.size - begin);
    std::ignore = sealer.encrypt_chunk("t", i, chunks, ruskel::ByteView(content.data() + begin, n));
  }
  const double seal_ms = seconds_since(started) * 1000.0 / mib;
  std::printf(
      "per-byte steps: SHA-256 %.2f ms/MiB (x2), XChaCha20-Poly1305 %.2f ms/MiB (x1): "
      "%.2f ms/MiB together\n",
      sha_ms, seal_ms, 2 * sha_ms + seal_ms);
  return 0;
}
