#pragma once

// An engine opened on a temporary data directory with a settable clock, secrets in the owner-only
// file, and helpers that drive it as a phone would.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/companion/companion.h"
#include "tests/support/engine_state.h"
#include "tests/support/fake_clock.h"
#include "tests/support/memory_keychain.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_phone.h"

namespace ruskel::companion::testing {

namespace fs = std::filesystem;
using ruskel::testing::Document;
using ruskel::testing::kStartMs;
using ruskel::testing::PairOffer;
using ruskel::testing::PhoneRequest;
using ruskel::testing::TestPhone;

struct Reply {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> signature;
  EventList events;
};

std::string read_text(const fs::path& file);
void write_text(const fs::path& file, std::string_view text);
unsigned mode_of(const fs::path& path);
// A document of `size` bytes with a recognisable pattern.
Document make_document(std::string transfer_id, std::string filename, std::size_t size,
                       std::uint64_t chunk_size);
std::vector<std::string> event_types(const EventList& events);

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;

  CompanionOptions options() const;
  // (Re)opens the engine on the same data directory.
  void open();
  // Pairs `phone` with its keys in a credential store, then reopens the engine while the store is
  // locked: the phone waits for its keys (keychain_ unlocks it).
  void make_waiting(TestPhone& phone);

  std::int64_t now() const { return clock_->load(); }
  void advance(std::int64_t ms) { clock_->fetch_add(ms); }
  void set_now(std::int64_t ms) { clock_->store(ms); }

  PairOffer offer();
  Reply send(const PhoneRequest& request);
  Reply send(const protocol::ApiRequest& request);
  // Pairs through POST /v1/pair and checks that it worked.
  void pair(TestPhone& phone);
  // A signed request at the engine's current time, with a fresh nonce.
  Reply call(TestPhone& phone, const std::string& method, const std::string& path,
             std::string_view body = {});
  Reply call(TestPhone& phone, const std::string& method, const std::string& path, ByteView body);
  // Starts the document and sends every chunk; returns the last chunk's reply.
  Reply upload(TestPhone& phone, const Document& document);
  Reply complete(TestPhone& phone, const std::string& transfer_id);

  fs::path destination() const { return dir_ / "docs" / "Ruskel"; }
  fs::path data() const { return dir_ / "data"; }

  ruskel::testing::TempDir dir_;
  std::shared_ptr<std::atomic<std::int64_t>> clock_ =
      std::make_shared<std::atomic<std::int64_t>>(kStartMs);
  std::shared_ptr<Companion> engine_;
  // When set, secrets go to this credential store instead of the owner-only file.
  std::shared_ptr<ruskel::testing::MemoryKeychain> keychain_;
};

}  // namespace ruskel::companion::testing
