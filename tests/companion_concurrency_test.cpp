// Several phones upload chunks of several transfers from several threads while snapshots are taken
// and the stale-transfer sweep runs. Built and run under ThreadSanitizer by scripts/test.sh.

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "tests/companion_fixture.h"

namespace ruskel::companion::testing {
namespace {

using ConcurrencyTest = EngineTest;

// Three phones with two transfers each. Two threads per transfer upload every chunk, each in its
// own order, while an observer takes snapshots and runs the sweep. Every chunk PUT must succeed,
// the sweep must close nothing, and every completion must save the exact content under its own
// name.
TEST_F(ConcurrencyTest, ParallelUploadsSnapshotsAndSweepsLoseNothing) {
  constexpr int kPhones = 3;
  constexpr int kTransfersPerPhone = 2;
  constexpr int kThreadsPerTransfer = 2;
  std::vector<std::unique_ptr<TestPhone>> phones;
  std::vector<Document> documents;
  for (int p = 0; p < kPhones; ++p) {
    phones.push_back(std::make_unique<TestPhone>("phone-000" + std::to_string(p)));
    pair(*phones.back());
    for (int t = 0; t < kTransfersPerPhone; ++t) {
      // Ids run from transfer-00 to transfer-21. Each size is 40000 + p*1000 + t, so no two
      // documents are alike.
      documents.push_back(make_document("transfer-" + std::to_string(p) + std::to_string(t), "Doc",
                                        40000 + static_cast<std::size_t>(p * 1000 + t), 1024));
      // All transfers are started before any thread runs, so every chunk PUT finds its transfer.
      ASSERT_EQ(call(*phones[static_cast<std::size_t>(p)], "POST", "/v1/transfers",
                     documents.back().start_body())
                    .status,
                200);
    }
  }

  std::atomic<bool> uploading{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    // Documents 0 and 1 belong to phone 0, 2 and 3 to phone 1, and 4 and 5 to phone 2.
    const TestPhone& phone = *phones[d / kTransfersPerPhone];
    const Document& document = documents[d];
    for (int w = 0; w < kThreadsPerTransfer; ++w) {
      workers.emplace_back([&, d, w] {
        // Both workers of a transfer send every chunk, so each chunk arrives twice. Any reply
        // other than 200, including for the duplicate, counts as a failure.
        std::vector<std::uint64_t> order(document.total_chunks());
        std::iota(order.begin(), order.end(), 0);
        // The seed d*10 + w gives each worker a distinct order that is the same on every run.
        std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(d * 10 + w)));
        int n = 0;
        for (const auto index : order) {
          const Bytes sealed = phone.encrypt_chunk(document.transfer_id, index,
                                                   document.total_chunks(), document.chunk(index));
          // The nonce "w<d>-<w>-<n>" is unique across all threads and requests.
          const auto request = phone.request(
              "PUT", "/v1/transfers/" + document.transfer_id + "/chunks/" + std::to_string(index),
              sealed, now(),
              "w" + std::to_string(d) + "-" + std::to_string(w) + "-" + std::to_string(n++));
          EventList events;
          // The request is handed straight to engine_->handle, and this thread's events go through
          // its own emit call.
          protocol::ApiRequest api{request.method, request.path, request.body, {}};
          for (const auto& [name, value] : request.headers)
            api.headers[name] = value;
          if (engine_->handle(api, events).status != 200)
            ++failures;
          engine_->emit(std::move(events));
        }
      });
    }
  }
  // The listener is added after the workers start. delivered > 0 only shows that some emitted
  // events reached it.
  std::atomic<int> delivered{0};
  engine_->add_listener([&](const CoreEvent&) { ++delivered; });
  std::thread observer([&] {
    // Keeps looping until every worker has been joined.
    while (uploading) {
      const auto snap = engine_->snapshot();
      EXPECT_LE(snap.receiving.size(), documents.size());
      // With every transfer actively receiving chunks, the sweep must find nothing stale.
      EXPECT_EQ(engine_->sweep_stale_partials(), 0u);
    }
  });
  for (auto& worker : workers)
    worker.join();
  // Cleared only after all workers are joined, so the observer covers the whole upload.
  uploading = false;
  observer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(delivered.load(), 0);

  for (std::size_t d = 0; d < documents.size(); ++d) {
    auto& phone = *phones[d / kTransfersPerPhone];
    // Completions run one after another, after all uploads have ended.
    const auto reply = complete(phone, documents[d].transfer_id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto saved = std::get<FileSaved>(reply.events.at(0));
    const auto content = read_text(saved.path);
    EXPECT_EQ(content, std::string(documents[d].content.begin(), documents[d].content.end()));
  }
  // Every completion chose its own name.
  EXPECT_EQ(std::distance(fs::directory_iterator(destination()), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(documents.size()));
}

// Chunks are written outside the transfer's lock: one that is being written while the transfer
// is deleted must leave nothing behind in the data directory.
TEST_F(ConcurrencyTest, ChunksWrittenWhileTheTransferIsDeletedLeaveNothing) {
  TestPhone phone("phone-0001");
  pair(phone);
  // Twenty rounds, each with a new id, to give a chunk write many chances to overlap the DELETE.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto document = make_document("transfer-" + std::to_string(100 + round), "Doc", 64, 4);
    ASSERT_EQ(call(phone, "POST", "/v1/transfers", document.start_body()).status, 200);
    std::vector<std::thread> uploaders;
    // Four threads split the chunks by index modulo 4: thread w sends chunks w, w+4, w+8 and so
    // on.
    for (int w = 0; w < 4; ++w) {
      uploaders.emplace_back([&, w] {
        for (std::uint64_t index = static_cast<std::uint64_t>(w); index < document.total_chunks();
             index += 4) {
          const Bytes sealed = phone.encrypt_chunk(document.transfer_id, index,
                                                   document.total_chunks(), document.chunk(index));
          const auto request = phone.request(
              "PUT", "/v1/transfers/" + document.transfer_id + "/chunks/" + std::to_string(index),
              sealed, now(), "r" + std::to_string(round) + "-" + std::to_string(index));
          protocol::ApiRequest api{request.method, request.path, request.body, {}};
          for (const auto& [name, value] : request.headers)
            api.headers[name] = value;
          // Replies are ignored because whether a chunk is accepted depends on how it falls
          // relative to the DELETE.
          EventList events;
          (void)engine_->handle(api, events);
        }
      });
    }
    // The DELETE is sent from the test thread while the uploaders are running and must succeed.
    EXPECT_EQ(call(phone, "DELETE", "/v1/transfers/" + document.transfer_id).status, 200);
    for (auto& uploader : uploaders)
      uploader.join();
    // Checked only after every uploader has joined, so a chunk written after the delete would be
    // caught.
    EXPECT_FALSE(fs::exists(data() / "partials/phone-0001" / document.transfer_id));
  }
}

// A phone at its cap of open transfers starts new ones from several threads at once: whichever
// thread gets the engine first, every start closes the least recently touched transfer and starts.
TEST_F(ConcurrencyTest, StartsPastThePhonesCapFromSeveralThreadsAllStart) {
  // Must equal the engine's cap of open transfers per phone, as the final count check requires.
  constexpr int kCap = 64;
  constexpr int kThreads = 8;
  constexpr int kStartsPerThread = 40;
  TestPhone phone("phone-0001");
  pair(phone);
  // Fills the phone to its cap before any thread starts.
  for (int n = 0; n < kCap; ++n) {
    const auto held = make_document("held-" + std::to_string(1000 + n), "Scan", 10, 4);
    ASSERT_EQ(call(phone, "POST", "/v1/transfers", held.start_body()).status, 200);
  }

  // Each thread appends only to its own vector, so no lock is needed.
  std::vector<std::vector<std::string>> refused(kThreads);
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < kStartsPerThread; ++i) {
        const std::string id = "started-" + std::to_string(t) + "-" + std::to_string(i);
        const auto document = make_document(id, "Scan", 10, 4);
        const std::string body = document.start_body();
        // The nonce "s<t>-<i>" is unique per request.
        const auto reply = send(phone.request("POST", "/v1/transfers", as_bytes(body), now(),
                                              "s" + std::to_string(t) + "-" + std::to_string(i)));
        // Any reply other than the exact receiving body with no chunks counts as a refusal. It is
        // kept together with its status for the failure message.
        if (reply.body != R"({"transferId":")" + id + R"(","state":"receiving","received":[]})") {
          refused[static_cast<std::size_t>(t)].push_back(std::to_string(reply.status) + " " +
                                                         reply.body);
        }
      }
    });
  }
  for (auto& starter : starters)
    starter.join();
  for (const auto& replies : refused) {
    EXPECT_EQ(replies, std::vector<std::string>{});
  }

  // A start closes a transfer only when it found the phone at its cap, and starts its own after:
  // the phone ends holding exactly its cap, and the areas on disk are those of its open transfers.
  const auto open = with_state(*engine_, [](CompanionState& state) {
    // Collects the keys of the open partial transfers inside with_state.
    std::set<std::string> keys;
    for (const auto& [key, entry] : state.partials)
      keys.insert(key);
    return keys;
  });
  // 64 held transfers plus 8 × 40 = 320 starts must still leave exactly 64 open.
  EXPECT_EQ(open.size(), static_cast<std::size_t>(kCap));
  std::set<std::string> areas;
  // Area folder names are prefixed with the phone id to match the key format of state.partials.
  for (const auto& area : fs::directory_iterator(data() / "partials/phone-0001"))
    areas.insert("phone-0001/" + area.path().filename().string());
  // Every open transfer has an area on disk, and no closed transfer left one behind.
  EXPECT_EQ(areas, open);
}

}  // namespace
}  // namespace ruskel::companion::testing
