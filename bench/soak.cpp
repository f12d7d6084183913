// Soak benchmark: a companion-fixture process on 127.0.0.1 receives documents from several paired
// phones without pause, each phone saying hello every 50 ms beside its uploads, and the fixture's
// resident memory is printed every minute beside the own size of the completed records it keeps
// (measured by building the same map from completed.jsonl in this process). Each saved document is
// checked and removed, so the disk holds only the records. With --leave-open the phones instead
// start documents and send half of their chunks, never completing one: the memory that transfers
// left open cost.
//
//   soak [--minutes N] [--phones N] [--size KiB] [--chunk-size KiB] [--uploads N]
//        [--new-connections] [--leave-open] [--dir DIR] [--fixture PROGRAM]
//
// --uploads sends each document's chunks over that many connections at once; --new-connections
// sends every request, hellos included, on a connection of its own.
//
// Goal (steady receiving), on the most RSS of each minute (sampled every second): the last
// minute's <= minute 5's + what the records grew since then + 16 MiB, and over the last 20
// minutes (or the last third of a shorter run) no growth beyond the records' own by more than
// 2 MiB.

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_phone.h"
#include "core/companion/companion.h"
#include "core/store/records.h"
#include "core/util.h"
#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/test_phone.h"

namespace fs = std::filesystem;
using ruskel::Bytes;
using ruskel::testing::ChildProcess;
using ruskel::testing::HttpConnection;
using ruskel::testing::TestPhone;
using ruskel::util::now_ms;
using namespace std::chrono_literals;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr auto kHelloEvery = 50ms;
constexpr double kGoalSlackMiB = 16.0;
constexpr double kFlatSlackMiB = 2.0;
constexpr int kGoalFromMinute = 5;
constexpr int kFlatMinutes = 20;

struct Options {
  int minutes = 60;
  unsigned phones = 4;
  std::size_t size = 4U << 20;
  std::size_t chunk = 1U << 20;
  unsigned uploads = 1;
  bool new_connections = false;
  bool leave_open = false;
  fs::path dir;
  std::string fixture = RUSKEL_FIXTURE;
};

// A value of the fixture's /proc/PID/status in MiB (VmRSS, VmHWM, RssAnon).
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

struct Records {
  double mib = 0;
  std::size_t count = 0;
};

// What the engine's map of completed transfers takes in the allocator: the same map built from
// the same file, in a child process of this one's, where no other thread allocates meanwhile.
Records measure_records(const fs::path& data_dir) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Records r;
    const auto before = ::mallinfo2().uordblks;
    if (auto loaded = ruskel::store::load_completed(data_dir)) {
      const auto map = ruskel::companion::index_completed(std::move(*loaded));
      r.count = map.size();
      r.mib = static_cast<double>(::mallinfo2().uordblks - before) / kMiB;
    }
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  Records r;
  if (child < 0 || ::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
    r = {};
  }
  ::close(fds[0]);
  if (child > 0) {
    ::waitpid(child, nullptr, 0);
  }
  return r;
}

struct Counters {
  std::atomic<std::uint64_t> saved{0};
  std::atomic<std::uint64_t> left_open{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> hellos{0};
  std::atomic<std::uint64_t> hello_failures{0};
};

// Sends `request` on `conn`, connecting again once when the connection was closed; the reply.
std::optional<ruskel::testing::HttpResponse> exchange(std::unique_ptr<HttpConnection>& conn,
                                                      std::uint16_t port,
                                                      const std::string& request) {
  if (auto reply = conn->exchange(request)) {
    return reply;
  }
  conn = std::make_unique<HttpConnection>(port);
  return conn->exchange(request);
}

// The reply to `request`: on `conn`, connecting again once when it was closed, or on a
// connection of its own with --new-connections.
std::optional<ruskel::testing::HttpResponse> exchange(std::unique_ptr<HttpConnection>& conn,
                                                      std::uint16_t port, const Options& o,
                                                      const std::string& request) {
  if (o.new_connections) {
    conn = std::make_unique<HttpConnection>(port);
  }
  return exchange(conn, port, request);
}

// One phone's documents, one after the other until `stop`: started, every chunk sent over
// `uploads` connections at once (half of the chunks with `leave_open`), completed, the saved
// file compared and removed.
void send_documents(std::uint16_t port, TestPhone& phone, unsigned number, const Options& o,
                    const fs::path& docs, const std::atomic<bool>& stop, Counters& counters) {
  auto conn = std::make_unique<HttpConnection>(port);
  ruskel::testing::Document doc;
  doc.filename = "Soak " + std::to_string(number) + ".pdf";
  doc.content.resize(o.size);
  doc.chunk_size = o.chunk;
  std::uint64_t x = 0x9E3779B97F4A7C15ULL + number;
  for (std::uint64_t k = 0; !stop; ++k) {
    for (auto& byte : doc.content) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      byte = static_cast<std::uint8_t>(x);
    }
    doc.transfer_id = "soak-" + std::to_string(number) + "-" + std::to_string(k);
    const auto signed_request = [&](const std::string& method, const std::string& path,
                                    ruskel::ByteView body) {
      return ruskel::testing::wire(phone.request(method, path, body, now_ms()));
    };
    const auto send = [&](std::unique_ptr<HttpConnection>& on, const std::string& request,
                          const char* what) {
      const auto reply = exchange(on, port, o, request);
      if (!reply || reply->status != 200) {
        counters.failures += 1;
        std::fprintf(stderr, "%s of %s failed: %s\n", what, doc.transfer_id.c_str(),
                     reply ? reply->body.c_str() : "no reply");
        return std::optional<ruskel::testing::HttpResponse>();
      }
      return reply;
    };
    const std::string start = doc.start_body();
    if (!send(conn, signed_request("POST", "/v1/transfers", ruskel::as_bytes(start)), "start")) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    const std::uint64_t chunks = o.leave_open ? (doc.total_chunks() + 1) / 2 : doc.total_chunks();
    std::vector<std::string> chunk_requests;
    for (std::uint64_t i = 0; i < chunks; ++i) {
      chunk_requests.push_back(signed_request(
          "PUT", "/v1/transfers/" + doc.transfer_id + "/chunks/" + std::to_string(i),
          phone.encrypt_chunk(doc.transfer_id, i, doc.total_chunks(), doc.chunk(i))));
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> uploads;
    for (unsigned u = 0; u < o.uploads; ++u) {
      uploads.emplace_back([&] {
        auto own = std::make_unique<HttpConnection>(port);
        for (std::size_t i = next++; i < chunk_requests.size() && !stop; i = next++) {
          send(own, chunk_requests[i], "chunk");
        }
      });
    }
    for (auto& upload : uploads) {
      upload.join();
    }
    if (stop) {
      break;
    }
    if (o.leave_open) {
      counters.left_open += 1;
      continue;
    }
    const auto done =
        send(conn, signed_request("POST", "/v1/transfers/" + doc.transfer_id + "/complete", {}),
             "completion");
    if (!done) {
      continue;
    }
    const auto status = nlohmann::json::parse(done->body, nullptr, false);
    const fs::path saved = docs / status.value("savedAs", std::string());
    std::ifstream in(saved, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    if (content.size() != doc.content.size() ||
        std::memcmp(content.data(), doc.content.data(), content.size()) != 0) {
      counters.failures += 1;
      std::fprintf(stderr, "%s was not saved whole\n", doc.transfer_id.c_str());
    }
    std::error_code ignored;
    fs::remove(saved, ignored);
    counters.saved += 1;
  }
}

void say_hello(std::uint16_t port, const Options& o, const std::atomic<bool>& stop,
               Counters& counters) {
  const std::string hello = "GET /v1/hello HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  auto conn = std::make_unique<HttpConnection>(port);
  while (!stop) {
    const auto reply = exchange(conn, port, o, hello);
    counters.hellos += 1;
    if (!reply || reply->status != 200) {
      counters.hello_failures += 1;
    }
    std::this_thread::sleep_for(kHelloEvery);
  }
}

struct Minute {
  int minute = 0;
  double rss = 0;
  double records = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--minutes" && has_value) {
      o.minutes = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--phones" && has_value) {
      o.phones = std::max(1U, static_cast<unsigned>(std::stoul(argv[++i])));
    } else if (arg == "--size" && has_value) {
      o.size = std::max<std::size_t>(1, std::stoul(argv[++i])) << 10;
    } else if (arg == "--chunk-size" && has_value) {
      o.chunk = std::max<std::size_t>(1, std::stoul(argv[++i])) << 10;
    } else if (arg == "--uploads" && has_value) {
      o.uploads = std::max(1U, static_cast<unsigned>(std::stoul(argv[++i])));
    } else if (arg == "--new-connections") {
      o.new_connections = true;
    } else if (arg == "--leave-open") {
      o.leave_open = true;
    } else if (arg == "--dir" && has_value) {
      o.dir = argv[++i];
    } else if (arg == "--fixture" && has_value) {
      o.fixture = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: soak [--minutes N] [--phones N] [--size KiB] [--chunk-size KiB] "
                   "[--uploads N] [--new-connections] [--leave-open] [--dir DIR] "
                   "[--fixture PROGRAM]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (o.dir.empty()) {
    o.dir = fs::temp_directory_path() / ("ruskel-soak-" + std::to_string(::getpid()));
  }
  std::error_code ec;
  fs::remove_all(o.dir, ec);
  const fs::path docs = o.dir / "docs";
  const fs::path data = o.dir / "data";
  fs::create_directories(docs);

  ChildProcess fixture({o.fixture, "--data-dir", data.string(), "--port", "0", "--file-secrets",
                        "--folder", docs.string(), "--no-advertise"});
  // Lines before the first JSON one are a profiler's that runs the fixture (heaptrack).
  std::string line = fixture.read_line();
  while (!line.empty() && !line.starts_with("{")) {
    line = fixture.read_line();
  }
  const auto first = nlohmann::json::parse(line);
  const auto port = first["port"].get<std::uint16_t>();
  std::string url = first["pairingUrl"].get<std::string>();
  std::vector<TestPhone> phones;
  for (unsigned p = 0; p < o.phones; ++p) {
    if (p > 0) {
      fixture.write("\n");  // a fresh pairing link for the next phone
      url = fixture.read_line();
    }
    phones.push_back(ruskel::bench::pair_phone(port, url, p, "soak-phone", "Soak"));
  }

  std::printf(
      "%u phones, documents of %zu KiB in chunks of %zu KiB over %u upload(s)%s%s, hello "
      "every %lld ms, %d minutes\n",
      o.phones, o.size >> 10, o.chunk >> 10, o.uploads,
      o.new_connections ? ", a connection per request" : "",
      o.leave_open ? ", half sent and left open" : "", static_cast<long long>(kHelloEvery.count()),
      o.minutes);
  std::printf("%6s %9s %9s %9s %9s %11s %8s %10s %8s\n", "minute", "RSS MiB", "most", "RssAnon",
              "peak", "records MiB", "records", "documents", "failures");
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  Counters counters;
  std::vector<std::thread> threads;
  for (unsigned p = 0; p < o.phones; ++p) {
    threads.emplace_back([&, p] { send_documents(port, phones[p], p, o, docs, stop, counters); });
    threads.emplace_back([&] { say_hello(port, o, stop, counters); });
  }

  std::vector<Minute> minutes;
  // The most RSS of each minute, sampled every second: the pools give their buffers back in
  // waves, so one sample a minute would see a wave or not by chance.
  double most = 0;
  const auto print_minute = [&](int minute) {
    const Records records = measure_records(data);
    const double now_rss = status_mib(fixture.pid(), "VmRSS");
    most = std::max(most, now_rss);
    const Minute m{minute, most, records.mib};
    minutes.push_back(m);
    most = 0;
    std::printf("%6d %9.1f %9.1f %9.1f %9.1f %11.2f %8zu %10llu %8llu\n", minute, now_rss, m.rss,
                status_mib(fixture.pid(), "RssAnon"), status_mib(fixture.pid(), "VmHWM"),
                records.mib, records.count,
                static_cast<unsigned long long>(o.leave_open ? counters.left_open.load()
                                                             : counters.saved.load()),
                static_cast<unsigned long long>(counters.failures.load()));
    std::fflush(stdout);
  };
  print_minute(0);
  const auto started = std::chrono::steady_clock::now();
  for (int minute = 1; minute <= o.minutes; ++minute) {
    for (int second = 1; second < 60; ++second) {
      std::this_thread::sleep_until(started + std::chrono::minutes(minute - 1) +
                                    std::chrono::seconds(second));
      most = std::max(most, status_mib(fixture.pid(), "VmRSS"));
    }
    std::this_thread::sleep_until(started + std::chrono::minutes(minute));
    print_minute(minute);
  }
  stop = true;
  for (auto& thread : threads) {
    thread.join();
  }
  fixture.close_input();
  fixture.wait();

  std::printf("hellos %llu, failed %llu\n", static_cast<unsigned long long>(counters.hellos.load()),
              static_cast<unsigned long long>(counters.hello_failures.load()));
  const Minute& last = minutes.back();
  const Minute& base = minutes[static_cast<std::size_t>(std::min(kGoalFromMinute, o.minutes))];
  const int flat_minutes = o.minutes >= 3 * kFlatMinutes ? kFlatMinutes : o.minutes / 3;
  const Minute& flat_from = minutes[static_cast<std::size_t>(o.minutes - flat_minutes)];
  const double limit = base.rss + (last.records - base.records) + kGoalSlackMiB;
  const double growth = (last.rss - flat_from.rss) - (last.records - flat_from.records);
  std::printf(
      "most RSS in the last minute %.1f MiB, goal <= %.1f (minute %d's %.1f + records grown %.2f + "
      "%.0f): %s\n",
      last.rss, limit, base.minute, base.rss, last.records - base.records, kGoalSlackMiB,
      last.rss <= limit ? "holds" : "FAILS");
  std::printf(
      "over the last %d minutes RSS grew %.1f MiB beyond the records' own, goal <= %.0f: "
      "%s\n",
      flat_minutes, growth, kFlatSlackMiB, growth <= kFlatSlackMiB ? "holds" : "FAILS");
  fs::remove_all(o.dir, ec);
  return counters.failures == 0 ? 0 : 1;
}
