// End-to-end transfer benchmark: pairs phones with a companion-fixture process over loopback,
// sends their documents in encrypted chunks with the test phone's code (several uploads in flight
// if asked), completes them, and compares the time, the server's CPU and its peak memory with a
// plain POSIX write of the same bytes with the same number of fsyncs into the same folder, and
// with the cost of the per-byte cryptography measured in the same run. The companion's storage
// steps alone, for the same bytes in the same folder, show how much of the floor any end to end
// figure can reach on that disk.
//
//   transfer [--size MiB] [--chunk-size KiB] [--case 1|4|128|32x4]... [--repeat N] [--dir DIR]
//            [--no-strace] [--cold-phone] [--warm-companion] [--fixture PROGRAM]
//
// Without --case it runs every case: one phone with 1, 4 and 128 uploads in flight, and 32
// phones with 4 each (each of those phones sends an eighth of the size). --cold-phone leaves out
// the kernel's reading of the phones' prepared requests before the clock (see let_the_kernel_read).
// --warm-companion has each phone send a small document before the clock, so that the figures are
// those of a companion that has received before, not of its first document since it started.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "bench/bench_phone.h"
#include "bench/measure.h"
#include "core/crypto.h"
#include "core/util.h"
#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/test_phone.h"

namespace fs = std::filesystem;
using ruskel::Bytes;
using ruskel::bench::load_average;
using ruskel::bench::peak_rss_mib;
using ruskel::testing::ChildProcess;
using ruskel::testing::HttpConnection;
using ruskel::testing::TestPhone;
using ruskel::util::now_ms;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Goals: end to end against the floor, server CPU against the cryptography, peak memory.
constexpr double kRatioGoalOne = 0.4;
constexpr double kRatioGoalFour = 0.8;
constexpr double kCpuGoalFactor = 1.5;
constexpr double kCpuGoalExtraMs = 1.0;
constexpr double kRssGoalBaseMiB = 48.0;
constexpr double kRssGoalPerUploadMiB = 16.0;

struct Case {
  unsigned phones = 1;
  unsigned uploads_per_phone = 1;
  unsigned in_flight() const { return phones * uploads_per_phone; }
  std::string name() const {
    return phones == 1 ? std::to_string(uploads_per_phone)
                       : std::to_string(phones) + "x" + std::to_string(uploads_per_phone);
  }
};

struct Options {
  std::size_t size = 64U << 20;
  std::size_t chunk = 1U << 20;
  std::vector<Case> cases;
  unsigned repeat = 1;
  fs::path dir;
  bool strace = true;
  bool read_ahead = true;
  bool warm_companion = false;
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

struct Figures {
  double seconds = 0;
  double cpu = 0;
  double rss_mib = 0;
  std::size_t fsyncs = 0;
  double completion_seconds = 0;  // the slowest complete request alone
  double chunk_reply_ms = 0;      // median time from a chunk request's send to its reply
};

// The documents' bytes, made piece by piece so the floor's writer need not hold them all.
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

// One phone's transfer, every request signed and on the wire before the clock starts.
struct PhoneWork {
  std::string start;
  std::vector<std::string> chunks;
  std::string complete;
};

void expect_ok(const std::optional<ruskel::testing::HttpResponse>& reply, const char* what) {
  if (!reply || reply->status != 200) {
    std::fprintf(stderr, "%s failed: %s\n", what, reply ? reply->body.c_str() : "no reply");
    std::exit(1);
  }
}

PhoneWork prepare_document(TestPhone& phone, const std::string& transfer_id, ContentStream& stream,
                           std::size_t size, std::size_t chunk) {
  ruskel::testing::Document doc;
  doc.transfer_id = transfer_id;
  doc.filename = "Bench.pdf";
  doc.content.resize(size);
  stream.fill(doc.content.data(), size);
  doc.chunk_size = chunk;
  PhoneWork work;
  for (std::uint64_t i = 0; i < doc.total_chunks(); ++i) {
    const Bytes sealed = phone.encrypt_chunk(doc.transfer_id, i, doc.total_chunks(), doc.chunk(i));
    work.chunks.push_back(ruskel::testing::wire(
        phone.request("PUT", "/v1/transfers/" + doc.transfer_id + "/chunks/" + std::to_string(i),
                      sealed, now_ms())));
  }
  const std::string start_body = doc.start_body();
  work.start = ruskel::testing::wire(
      phone.request("POST", "/v1/transfers", ruskel::as_bytes(start_body), now_ms()));
  work.complete = ruskel::testing::wire(
      phone.request("POST", "/v1/transfers/" + doc.transfer_id + "/complete", {}, now_ms()));
  return work;
}

// Sends one phone's document: its start, its chunks over `uploads` connections at once, and its
// completion. Adds each chunk's time from send to reply to `reply_ms`; returns the completion's
// seconds.
double send_document(std::uint16_t port, const PhoneWork& work, unsigned uploads,
                     std::mutex& replies_mutex, std::vector<double>& reply_ms) {
  {
    HttpConnection conn(port);
    expect_ok(conn.exchange(work.start), "start");
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> uploaders;
  for (unsigned t = 0; t < uploads; ++t) {
    uploaders.emplace_back([&] {
      HttpConnection conn(port);
      std::vector<double> mine;
      for (std::size_t i = next++; i < work.chunks.size(); i = next++) {
        const auto sent = std::chrono::steady_clock::now();
        expect_ok(conn.exchange(work.chunks[i]), "chunk");
        mine.push_back(seconds_since(sent) * 1000.0);
      }
      std::lock_guard lock(replies_mutex);
      reply_ms.insert(reply_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : uploaders) {
    t.join();
  }
  const auto completing = std::chrono::steady_clock::now();
  HttpConnection conn(port);
  expect_ok(conn.exchange(work.complete), "complete");
  return seconds_since(completing);
}

// Has the kernel read every prepared request once. On a virtual machine with shadow paging (as
// here) the kernel's first read of each page of a process's memory costs microseconds: about
// 2 ms per MiB, which the phone's thread would otherwise pay inside send() for every chunk, since
// each prepared request is sent once. A phone on the network costs the companion's machine nothing
// of the kind, so this is done before the clock starts. The memory file takes each request at
// offset 0, so it holds no more than the largest one.
void let_the_kernel_read(const std::vector<PhoneWork>& phones) {
  const int fd = ::memfd_create("bench-warm", MFD_CLOEXEC);
  if (fd < 0) {
    return;
  }
  for (const PhoneWork& work : phones) {
    for (const std::string& request : work.chunks) {
      (void)!::pwrite(fd, request.data(), request.size(), 0);
    }
  }
  ::close(fd);
}

// Runs one case through a fresh fixture: every phone starts its transfer, sends its chunks over
// its uploads in flight and completes. With `count_fsyncs` the fixture runs under strace and only
// the number of the transfers' fsync calls is of interest.
Figures run_transfers(const Options& o, const Case& c, std::size_t size_per_phone,
                      const fs::path& root, bool count_fsyncs) {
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
  std::string url = first["pairingUrl"].get<std::string>();

  ContentStream stream;
  std::vector<PhoneWork> phones;
  // With --warm-companion each phone first sends a document of one chunk per upload in flight,
  // before the clock: the companion then works with the memory it keeps between documents, as it
  // does for every document after the first since it started.
  std::vector<PhoneWork> warm_ups;
  for (unsigned p = 0; p < c.phones; ++p) {
    if (p > 0) {
      fixture.write("\n");  // a fresh pairing link for the next phone
      url = fixture.read_line();
    }
    TestPhone phone = ruskel::bench::pair_phone(port, url, p, "bench-phone", "Bench");
    const std::string suffix = std::to_string(1000 + p);
    phones.push_back(
        prepare_document(phone, "bench-transfer-" + suffix, stream, size_per_phone, o.chunk));
    if (o.warm_companion && !count_fsyncs) {
      ContentStream other;
      warm_ups.push_back(prepare_document(phone, "bench-warm-up-" + suffix, other,
                                          c.uploads_per_phone * o.chunk, o.chunk));
    }
  }
  if (o.read_ahead) {
    let_the_kernel_read(phones);
    let_the_kernel_read(warm_ups);
  }
  if (!warm_ups.empty()) {
    std::mutex ignored_mutex;
    std::vector<double> ignored;
    std::vector<std::thread> warming;
    for (const PhoneWork& work : warm_ups) {
      warming.emplace_back(
          [&] { send_document(port, work, c.uploads_per_phone, ignored_mutex, ignored); });
    }
    for (auto& thread : warming) {
      thread.join();
    }
  }

  const double cpu_before = process_cpu_seconds(fixture.pid());
  const auto started = std::chrono::steady_clock::now();
  std::vector<double> completion_seconds(c.phones);
  std::mutex replies_mutex;
  std::vector<double> reply_ms;
  std::vector<std::thread> groups;
  for (unsigned p = 0; p < c.phones; ++p) {
    groups.emplace_back([&, p] {
      completion_seconds[p] =
          send_document(port, phones[p], c.uploads_per_phone, replies_mutex, reply_ms);
    });
  }
  for (auto& g : groups) {
    g.join();
  }
  Figures f;
  f.seconds = seconds_since(started);
  f.completion_seconds = *std::max_element(completion_seconds.begin(), completion_seconds.end());
  std::nth_element(reply_ms.begin(),
                   reply_ms.begin() + static_cast<std::ptrdiff_t>(reply_ms.size() / 2),
                   reply_ms.end());
  f.chunk_reply_ms = reply_ms[reply_ms.size() / 2];
  f.cpu = process_cpu_seconds(fixture.pid()) - cpu_before;
  f.rss_mib = peak_rss_mib(fixture.pid());
  fixture.close_input();
  fixture.wait();
  if (count_fsyncs) {
    // The transfers' fsyncs: from the one before the first meta.json is renamed into place (the
    // first rename into partials/), leaving out those of start-up and pairing.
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

// Runs this program in one of its measuring modes (a fresh process, so that its CPU time and memory
// are its own) and reads the figures it prints.
Figures run_child(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  const auto result = nlohmann::json::parse(child.read_line());
  child.wait();
  Figures f;
  f.seconds = result["seconds"].get<double>();
  f.cpu = result["cpu"].get<double>();
  f.rss_mib = result.value("rssMiB", 0.0);
  return f;
}

// The same bytes written to a file beside the received ones, in chunk-sized writes, with the same
// number of fsyncs spread over the writes. It runs as a fresh process (this program with
// --floor-child) so that its CPU time and peak memory are its own; only the writes and fsyncs are
// timed, not the making of the bytes.
Figures run_floor(const fs::path& self, const fs::path& folder, std::size_t size, std::size_t chunk,
                  std::size_t fsyncs) {
  fs::create_directories(folder);
  Figures f = run_child({self.string(), "--floor-child", (folder / "floor.bin").string(),
                         std::to_string(size), std::to_string(chunk), std::to_string(fsyncs)});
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

// The companion's storage steps alone for the same bytes, without network or cryptography: each
// chunk written to an unnamed file in its transfer's area, flushed and linked to its name, then
// copied onto its document at its place with the disk told to start writing it; at the end each
// document is flushed and linked into the folder, the folder flushed and the chunk files removed.
// `writers` threads per document store chunks at once, as that many uploads in flight do. No end
// to end figure can pass this one on the same disk; it runs as a fresh process like the floor.
Figures run_storage(const fs::path& self, const fs::path& folder, std::size_t size,
                    std::size_t chunk, unsigned documents, unsigned writers) {
  return run_child({self.string(), "--storage-child", folder.string(), std::to_string(size),
                    std::to_string(chunk), std::to_string(documents), std::to_string(writers)});
}

// Gives the open file without a name (made with O_TMPFILE) the path `name`.
bool link_unnamed(int fd, const fs::path& name) {
  const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool store_chunk(const fs::path& area, int document, std::size_t index, const Bytes& piece,
                 std::size_t n, std::size_t chunk) {
  const int fd = ::open(area.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  auto at = static_cast<loff_t>(index * chunk);
  loff_t from = 0;
  const bool stored =
      ::write(fd, piece.data(), n) == static_cast<ssize_t>(n) && ::fsync(fd) == 0 &&
      link_unnamed(fd, area / (std::to_string(index) + ".chunk")) &&
      ::copy_file_range(fd, &from, document, &at, n, 0) == static_cast<ssize_t>(n) &&
      ::sync_file_range(document, static_cast<off_t>(index * chunk), static_cast<off_t>(n),
                        SYNC_FILE_RANGE_WRITE) == 0;
  ::close(fd);
  return stored;
}

int storage_child(const fs::path& folder, std::size_t size, std::size_t chunk, unsigned documents,
                  unsigned writers) {
  Bytes piece(chunk);
  ContentStream().fill(piece.data(), chunk);
  const std::size_t per_document = size / documents;
  const std::size_t chunks = (per_document + chunk - 1) / chunk;
  struct Document {
    fs::path area;
    int fd = -1;
    std::atomic<std::size_t> next{0};
  };
  std::vector<Document> docs(documents);
  for (unsigned d = 0; d < documents; ++d) {
    docs[d].area = folder / ("storage-area-" + std::to_string(d));
    fs::create_directories(docs[d].area);
    docs[d].fd = ::open(docs[d].area.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }
  std::atomic<bool> failed{false};
  const double cpu_before = cpu_seconds_of_self();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned d = 0; d < documents; ++d) {
    for (unsigned w = 0; w < writers; ++w) {
      threads.emplace_back([&, d] {
        for (std::size_t i; (i = docs[d].next++) < chunks;) {
          const std::size_t n = std::min(chunk, per_document - i * chunk);
          if (!store_chunk(docs[d].area, docs[d].fd, i, piece, n, chunk)) {
            failed = true;
          }
        }
      });
    }
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (unsigned d = 0; d < documents; ++d) {
    if (::fsync(docs[d].fd) != 0 ||
        !link_unnamed(docs[d].fd, folder / ("storage-" + std::to_string(d) + ".pdf"))) {
      failed = true;
    }
    ::close(docs[d].fd);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
    fs::remove_all(docs[d].area);
  }
  const double seconds = seconds_since(started);
  const double cpu = cpu_seconds_of_self() - cpu_before;
  for (unsigned d = 0; d < documents; ++d) {
    fs::remove(folder / ("storage-" + std::to_string(d) + ".pdf"));
  }
  if (failed) {
    std::fprintf(stderr, "the storage steps failed: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("%s\n", nlohmann::json{{"seconds", seconds}, {"cpu", cpu}}.dump().c_str());
  return 0;
}

// What the companion's per-byte steps cost on this machine, in ms per MiB, measured with the
// companion's own code: every byte is hashed twice (the request body's digest for its signature,
// the document's digest) and opened once with XChaCha20-Poly1305.
struct CryptoCost {
  double sha_ms = 0;
  double open_ms = 0;
  double total() const { return 2 * sha_ms + open_ms; }
};

CryptoCost measure_crypto(std::size_t size, std::size_t chunk) {
  Bytes content(size);
  ContentStream().fill(content.data(), size);
  const double mib = static_cast<double>(size) / kMiB;
  CryptoCost cost;
  auto started = std::chrono::steady_clock::now();
  const auto digest = ruskel::crypto::sha256(content);
  cost.sha_ms = seconds_since(started) * 1000.0 / mib;

  // Sealed as a phone seals, opened by the companion's own code.
  ruskel::crypto::Key32 key{};
  ruskel::crypto::random_fill(key);
  const std::size_t chunks = (size + chunk - 1) / chunk;
  std::vector<Bytes> sealed;
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t n = std::min(chunk, size - i * chunk);
    const std::string ad = ruskel::crypto::chunk_associated_data("t", i, chunks);
    Bytes body(n + ruskel::crypto::kChunkOverhead);
    ruskel::crypto::random_fill(std::span(body).first(ruskel::crypto::kChunkNonceBytes));
    crypto_aead_xchacha20poly1305_ietf_encrypt(body.data() + ruskel::crypto::kChunkNonceBytes,
                                               nullptr, content.data() + i * chunk, n,
                                               reinterpret_cast<const unsigned char*>(ad.data()),
                                               ad.size(), nullptr, body.data(), key.data());
    sealed.push_back(std::move(body));
  }
  Bytes plain(chunk);
  bool opened = true;
  started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < chunks; ++i) {
    const auto body = ruskel::ByteView(sealed[i]);
    opened = ruskel::crypto::open_chunk(
                 key, body, ruskel::crypto::chunk_associated_data("t", i, chunks),
                 std::span(plain).first(body.size() - ruskel::crypto::kChunkOverhead)) &&
             opened;
  }
  cost.open_ms = seconds_since(started) * 1000.0 / mib;
  if (!opened || digest.size() != 32) {
    std::fprintf(stderr, "the measurement's chunks did not open\n");
    std::exit(1);
  }
  return cost;
}

struct Outcome {
  Case c;
  std::size_t size = 0;  // every phone's together
  std::size_t fsyncs = 0;
  Figures e2e;
  Figures floor;
  Figures storage;  // the companion's storage steps alone
  // Measured right after the run, so that a busy machine weighs on both alike.
  CryptoCost crypto;
  double load = 0;
  double ratio() const { return floor.seconds / e2e.seconds; }
  double storage_ratio() const { return floor.seconds / storage.seconds; }
  double mib() const { return static_cast<double>(size) / kMiB; }
  double cpu_ms_per_mib() const { return e2e.cpu * 1000.0 / mib(); }
  double cpu_limit() const { return kCpuGoalFactor * crypto.total() + kCpuGoalExtraMs; }
};

template <typename F>
double median_of(std::vector<Outcome>& runs, F value) {
  std::vector<double> values;
  for (const auto& run : runs) {
    values.push_back(value(run));
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::optional<Case> parse_case(const std::string& text) {
  const auto x = text.find('x');
  try {
    if (x == std::string::npos) {
      return Case{1, static_cast<unsigned>(std::stoul(text))};
    }
    return Case{static_cast<unsigned>(std::stoul(text.substr(0, x))),
                static_cast<unsigned>(std::stoul(text.substr(x + 1)))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const char* verdict(bool holds) {
  return holds ? "holds" : "FAILS";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--floor-child") {
    return floor_child(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]));
  }
  if (argc == 7 && std::string(argv[1]) == "--storage-child") {
    return storage_child(argv[2], std::stoul(argv[3]), std::stoul(argv[4]),
                         static_cast<unsigned>(std::stoul(argv[5])),
                         static_cast<unsigned>(std::stoul(argv[6])));
  }
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::optional<Case> c;
    if (arg == "--size" && i + 1 < argc) {
      o.size = std::stoul(argv[++i]) << 20;
    } else if (arg == "--chunk-size" && i + 1 < argc) {
      o.chunk = std::stoul(argv[++i]) << 10;
    } else if (arg == "--case" && i + 1 < argc && (c = parse_case(argv[++i])) &&
               c->in_flight() > 0) {
      o.cases.push_back(*c);
    } else if (arg == "--repeat" && i + 1 < argc) {
      o.repeat = std::max(1U, static_cast<unsigned>(std::stoul(argv[++i])));
    } else if (arg == "--dir" && i + 1 < argc) {
      o.dir = argv[++i];
    } else if (arg == "--fixture" && i + 1 < argc) {
      o.fixture = argv[++i];
    } else if (arg == "--no-strace") {
      o.strace = false;
    } else if (arg == "--cold-phone") {
      o.read_ahead = false;
    } else if (arg == "--warm-companion") {
      o.warm_companion = true;
    } else {
      std::fprintf(stderr,
                   "usage: transfer [--size MiB] [--chunk-size KiB] [--case 1|4|128|32x4]... "
                   "[--repeat N] [--dir DIR] [--no-strace] [--cold-phone] [--warm-companion] "
                   "[--fixture PROGRAM]\n");
      return 2;
    }
  }
  if (o.cases.empty()) {
    o.cases = {{1, 1}, {1, 4}, {1, 128}, {32, 4}};
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (o.dir.empty()) {
    o.dir = fs::temp_directory_path() / ("ruskel-bench-" + std::to_string(::getpid()));
  }
  const fs::path self = fs::canonical("/proc/self/exe");

  // The fsyncs of one transfer beyond one per chunk, counted once under strace.
  std::size_t fsyncs_per_transfer = 5;
  bool counted = false;
  if (o.strace && std::system("command -v strace >/dev/null 2>&1") == 0) {
    const std::size_t chunks = (o.size + o.chunk - 1) / o.chunk;
    fsyncs_per_transfer =
        run_transfers(o, Case{1, 1}, o.size, o.dir / "count", true).fsyncs - chunks;
    counted = true;
  }
  std::printf("chunks of %zu KiB; fsyncs: one per chunk and %zu per transfer (%s)\n", o.chunk >> 10,
              fsyncs_per_transfer, counted ? "counted with strace" : "estimated");

  std::vector<std::vector<Outcome>> results;
  for (const Case& c : o.cases) {
    // Each phone of several sends an eighth of the size; one phone's document has at least one
    // chunk per upload in flight.
    const std::size_t per_phone =
        c.phones > 1 ? std::max(o.chunk, o.size / 8)
                     : std::max(o.size, static_cast<std::size_t>(c.uploads_per_phone) * o.chunk);
    const std::size_t chunks_per_phone = (per_phone + o.chunk - 1) / o.chunk;
    std::vector<Outcome> runs;
    for (unsigned r = 0; r < o.repeat; ++r) {
      Outcome out;
      out.c = c;
      out.size = per_phone * c.phones;
      out.fsyncs = c.phones * (chunks_per_phone + fsyncs_per_transfer);
      out.e2e = run_transfers(o, c, per_phone, o.dir / "run", false);
      // The floor in the folder the documents were just saved in.
      out.floor = run_floor(self, o.dir / "run" / "docs", out.size, o.chunk, out.fsyncs);
      out.storage = run_storage(self, o.dir / "run" / "docs", out.size, o.chunk, c.phones,
                                c.uploads_per_phone);
      out.load = load_average();
      out.crypto = measure_crypto(o.size, o.chunk);
      std::printf(
          "in flight %-5s %4.0f MiB: end to end %7.1f MB/s, floor %7.1f MB/s, ratio %.2f, server "
          "CPU %6.2f ms/MiB, cryptography %.2f ms/MiB, peak RSS %6.1f MiB, chunk reply %.1f ms "
          "(median), completion %.3f s, load %.1f, storage alone %7.1f MB/s (ratio %.2f, CPU "
          "%.2f ms/MiB)\n",
          c.name().c_str(), out.mib(), out.mib() / out.e2e.seconds, out.mib() / out.floor.seconds,
          out.ratio(), out.cpu_ms_per_mib(), out.crypto.total(), out.e2e.rss_mib,
          out.e2e.chunk_reply_ms, out.e2e.completion_seconds, out.load,
          out.mib() / out.storage.seconds, out.storage_ratio(),
          out.storage.cpu * 1000.0 / out.mib());
      std::fflush(stdout);
      runs.push_back(out);
    }
    results.push_back(std::move(runs));
  }
  std::error_code ec;
  fs::remove_all(o.dir, ec);

  std::printf(
      "\ncryptography per MiB, measured after each run: SHA-256 (x2) + XChaCha20-Poly1305 open; "
      "CPU goal <= %.1f x cryptography + %.0f ms/MiB of the same run\n"
      "storage: the ratio of the companion's storage steps alone (chunk files, documents), no "
      "network, no cryptography, as many writers as uploads in flight: the most end to end can "
      "reach on this disk; storage CPU: what those steps alone cost per MiB\n",
      kCpuGoalFactor, kCpuGoalExtraMs);
  std::printf("medians of %u run(s) per case:\n", o.repeat);
  std::printf("%-9s %8s %8s %6s %-12s %7s %10s %8s %8s %-7s %11s %8s %-12s %5s\n", "in flight",
              "MB/s", "floor", "ratio", "speed goal", "storage", "CPU ms/MiB", "crypto", "/crypto",
              "CPU goal", "storage CPU", "RSS MiB", "RSS goal", "load");
  for (auto& runs : results) {
    const Case& c = runs.front().c;
    const double speed = median_of(runs, [](const Outcome& r) { return r.mib() / r.e2e.seconds; });
    const double floor =
        median_of(runs, [](const Outcome& r) { return r.mib() / r.floor.seconds; });
    const double ratio = median_of(runs, [](const Outcome& r) { return r.ratio(); });
    const double storage = median_of(runs, [](const Outcome& r) { return r.storage_ratio(); });
    const double storage_cpu =
        median_of(runs, [](const Outcome& r) { return r.storage.cpu * 1000.0 / r.mib(); });
    const double cpu = median_of(runs, [](const Outcome& r) { return r.cpu_ms_per_mib(); });
    const double crypto = median_of(runs, [](const Outcome& r) { return r.crypto.total(); });
    const double cpu_share =
        median_of(runs, [](const Outcome& r) { return r.cpu_ms_per_mib() / r.crypto.total(); });
    const double cpu_margin =
        median_of(runs, [](const Outcome& r) { return r.cpu_limit() - r.cpu_ms_per_mib(); });
    const double load = median_of(runs, [](const Outcome& r) { return r.load; });
    const double rss = median_of(runs, [](const Outcome& r) { return r.e2e.rss_mib; });
    const double rss_limit = kRssGoalBaseMiB + kRssGoalPerUploadMiB * c.in_flight();
    char speed_goal[32] = "-";
    if (c.phones == 1 && (c.uploads_per_phone == 1 || c.uploads_per_phone == 4)) {
      const double goal = c.uploads_per_phone == 1 ? kRatioGoalOne : kRatioGoalFour;
      std::snprintf(speed_goal, sizeof speed_goal, ">=%.1f %s", goal, verdict(ratio >= goal));
    }
    char rss_goal[32];
    std::snprintf(rss_goal, sizeof rss_goal, "<=%.0f %s", rss_limit, verdict(rss <= rss_limit));
    std::printf(
        "%-9s %8.1f %8.1f %6.2f %-12s %7.2f %10.2f %8.2f %8.2f %-7s %11.2f %8.1f %-12s %5.1f\n",
        c.name().c_str(), speed, floor, ratio, speed_goal, storage, cpu, crypto, cpu_share,
        verdict(cpu_margin >= 0), storage_cpu, rss, rss_goal, load);
  }
  return 0;
}
