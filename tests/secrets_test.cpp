/*
 * Tests SecretStore, which keeps secret bytes per account either in a credential store behind the
 * Keychain interface or in a JSON file of base64 strings, together with the standalone read_file
 * and write_file helpers. The fixture builds one store over an in-memory FakeKeychain and a file
 * in a temporary directory. Tests also build file-only stores on the same path, or read the file
 * directly, to see what reached disk. The FakeKeychain refuse flags force the fallback paths, and
 * the warnings they produce are checked through a log capture on the secrets logger.
 */
#include "core/secrets.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ruskel {
namespace {

namespace fs = std::filesystem;
using secrets::SecretStore;

// Service the fixture store is built with; FakeKeychain::item looks items up only under this
// service.
constexpr char kService[] = "org.ruskel.Test";
// The first test checks that this equals phone_account("Ab-12345").
constexpr char kPhone[] = "phone:Ab-12345";

// An in-memory credential store that can be told to refuse reads, writes or deletes.
class FakeKeychain final : public secrets::Keychain {
 public:
  // An absent (service, account) pair yields an empty optional rather than an error; refuse_reads
  // turns every call into a failure so the store's read fallback can be reached.
  Result<std::optional<Bytes>> get(const std::string& service,
                                   const std::string& account) override {
    // Every method takes the mutex because the concurrency test calls the store from several
    // threads at once.
    std::lock_guard lock(mutex_);
    if (refuse_reads) {
      return fail(Errc::other, "read refused");
    }
    const auto item = items_.find({service, account});
    return item == items_.end() ? std::optional<Bytes>() : std::optional<Bytes>(item->second);
  }
  Result<void> set(const std::string& service, const std::string& account, ByteView data) override {
    std::lock_guard lock(mutex_);
    if (refuse_writes) {
      return fail(Errc::other, "write refused");
    }
    // Overwrites any earlier item for the same pair.
    items_[{service, account}] = Bytes(data.begin(), data.end());
    return {};
  }
  Result<void> remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (refuse_deletes) {
      return fail(Errc::other, "delete refused");
    }
    // Erasing an absent item still succeeds.
    items_.erase({service, account});
    return {};
  }

  // Test-side inspection that ignores the refuse flags, so assertions see what was actually
  // stored.
  std::optional<Bytes> item(const std::string& account) {
    std::lock_guard lock(mutex_);
    const auto found = items_.find({kService, account});
    return found == items_.end() ? std::nullopt : std::optional<Bytes>(found->second);
  }

  // Tests flip these between store calls; each makes the matching method fail with Errc::other and
  // its own short text, which later shows up in warnings and errors.
  bool refuse_reads = false;
  bool refuse_writes = false;
  bool refuse_deletes = false;

 private:
  std::mutex mutex_;
  // Keyed by (service, account), so the same account under another service is a separate item.
  std::map<std::pair<std::string, std::string>, Bytes> items_;
};

// Deterministic test secret where byte i is seed + 29·i, wrapped to a byte. Seed 1 gives 1, 30,
// 59, …, so secrets of equal size built from different seeds differ.
Bytes secret_of(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i * 29);
  }
  return bytes;
}

class SecretStoreTest : public ::testing::Test {
 protected:
  std::string file_text() const {
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Replaces the whole file with exactly these bytes and adds no newline, so malformed or
  // truncated content can be planted.
  void write_text(const std::string& text) const { std::ofstream(file_, std::ios::binary) << text; }
  // Only warning-level messages from the secrets logger count; other levels and loggers are
  // ignored.
  std::vector<std::string> warnings() const {
    return logs_.messages("ruskel_core::secrets", spdlog::level::warn);
  }
  // A failed read is recorded as a non-fatal failure. Both an error and an absent secret map to
  // empty Bytes, so the caller's comparison still runs and fails visibly.
  Bytes get_ok(SecretStore& store, const std::string& account) {
    auto read = store.get(account);
    EXPECT_TRUE(read) << read.error().text();
    return read && read->has_value() ? **read : Bytes{};
  }
  // Parses the file with read_file, bypassing every store, to inspect the entries on disk.
  secrets::FileEntries entries() const {
    auto read = secrets::read_file(file_);
    EXPECT_TRUE(read) << read.error().text();
    return read ? *read : secrets::FileEntries{};
  }

  testing::TempDir dir_;
  // Members initialize in declaration order, so dir_ exists before file_ is derived from it, and
  // keychain_ exists before store_ takes a share of it.
  fs::path file_ = dir_ / "secrets.json";
  std::shared_ptr<FakeKeychain> keychain_ = std::make_shared<FakeKeychain>();
  SecretStore store_{file_, kService, keychain_};
  testing::LogCapture logs_;
};

// A store built without a service and one built with a null keychain both act as file-only stores,
// and service() is empty for both.
TEST_F(SecretStoreTest, FileAloneKeepsSortedBase64EntriesInAPrivateFile) {
  EXPECT_EQ(secrets::phone_account("Ab-12345"), kPhone);
  SecretStore file_only(file_);
  SecretStore without_keychain(file_, kService, nullptr);
  EXPECT_FALSE(file_only.service());
  EXPECT_FALSE(without_keychain.service());
  EXPECT_EQ(store_.service(), std::optional<std::string>(kService));

  const Bytes pair_keys = secret_of(64, 1);
  const Bytes identity = secret_of(32, 2);
  ASSERT_TRUE(file_only.set(kPhone, pair_keys));
  ASSERT_TRUE(without_keychain.set(secrets::kIdentityAccount, identity));

  EXPECT_EQ(get_ok(file_only, kPhone), pair_keys);
  EXPECT_EQ(get_ok(without_keychain, secrets::kIdentityAccount), identity);
  const std::string identity_b64 = crypto::b64_encode(identity);
  const std::string keys_b64 = crypto::b64_encode(pair_keys);
  // Unpadded base64 of 32 bytes is ceil(32·4/3) = 43 characters and of 64 bytes is 86; padded
  // output would be 44 and 88, so these checks pin down unpadded encoding.
  ASSERT_EQ(identity_b64.size(), 43u);
  ASSERT_EQ(keys_b64.size(), 86u);
  // Keys come out sorted ("companion-x25519" before "phone:…"), indented by two spaces, with no
  // trailing newline.
  EXPECT_EQ(file_text(), "{\n  \"companion-x25519\": \"" + identity_b64 + "\",\n  \"" +
                             std::string(kPhone) + "\": \"" + keys_b64 + "\"\n}");

  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  // Permission bits must be exactly owner read and write.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Only the secrets file remains in the directory, so any temporary file used while writing was
  // removed or renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(keychain_->item(kPhone));
}

// A missing file reads as "no secret", and removal creates nothing, even for the keychain-backed
// store. Removing the last entry rewrites the file as "{}" rather than deleting it.
TEST_F(SecretStoreTest, DeletingNeverCreatesTheFileAndEmptiesItToAnObject) {
  SecretStore file_only(file_);
  auto nothing = file_only.get(kPhone);
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_FALSE(nothing->has_value());
  ASSERT_TRUE(file_only.remove(kPhone));
  ASSERT_TRUE(store_.remove(kPhone));
  EXPECT_FALSE(fs::exists(file_));

  ASSERT_TRUE(file_only.set(kPhone, secret_of(64, 3)));
  ASSERT_TRUE(file_only.remove(kPhone));
  EXPECT_EQ(file_text(), "{}");
}

// Leading whitespace, a trailing newline and an empty string value are accepted, and a duplicate
// key keeps its last value. Input that stops early gives unexpected_eof; every other shape gives
// invalid_data.
TEST_F(SecretStoreTest, ReadFileAcceptsOnlyOneObjectOfStrings) {
  struct Case {
    const char* content;
    std::optional<Errc> error;
    secrets::FileEntries entries;
  };
  // "c2VjcmV0" stands for key material: no error text may quote it.
  const std::array cases = {
      Case{" {\"a\": \"c2VjcmV0\", \"b\": \"\"}\n", std::nullopt, {{"a", "c2VjcmV0"}, {"b", ""}}},
      Case{"{\"a\": \"1\", \"a\": \"c2VjcmV0\"}", std::nullopt, {{"a", "c2VjcmV0"}}},
      Case{"{}", std::nullopt, {}},
      Case{"", Errc::unexpected_eof, {}},
      Case{"{\"a\": \"c2VjcmV0", Errc::unexpected_eof, {}},
      Case{"{\"a\": \"c2VjcmV0\",", Errc::unexpected_eof, {}},
      Case{"[\"c2VjcmV0\"]", Errc::invalid_data, {}},
      Case{"\"c2VjcmV0\"", Errc::invalid_data, {}},
      Case{"{\"a\": 1}", Errc::invalid_data, {}},
      Case{"{\"a\": null}", Errc::invalid_data, {}},
      Case{"{\"a\": {\"b\": \"c2VjcmV0\"}}", Errc::invalid_data, {}},
      Case{"{\"a\": [\"c2VjcmV0\"]}", Errc::invalid_data, {}},
      Case{"{\"a\": \"c2VjcmV0\"} {}", Errc::invalid_data, {}},
      Case{"{\"a\": c2VjcmV0}", Errc::invalid_data, {}},
      Case{"{\"a\": \"c2VjcmV0\"]", Errc::invalid_data, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_text(c.content);
    auto read = secrets::read_file(file_);
    if (!c.error) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, c.entries);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, make_error_code(*c.error)) << read.error().text();
    // Error texts must never echo the file's values.
    EXPECT_EQ(read.error().text().find("c2VjcmV0"), std::string::npos) << read.error().text();
  }
}

// A file that parses to the wrong shape fails get and remove for both stores; the keychain store
// fails too even though its keychain has no item, because it then falls through to the file. A
// failing set leaves the bad content untouched.
TEST_F(SecretStoreTest, BrokenFileFailsEveryOperationAndIsLeftAlone) {
  write_text("[]");
  SecretStore file_only(file_);
  for (SecretStore* store : {&file_only, &store_}) {
    auto read = store->get(kPhone);  // the credential store has no such item
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, make_error_code(Errc::invalid_data));
    EXPECT_FALSE(store->remove(kPhone));
  }
  EXPECT_FALSE(file_only.set(kPhone, secret_of(64, 4)));
  EXPECT_EQ(file_text(), "[]");

  // An unreadable file is reported with the system's own error.
  fs::remove(file_);
  // A directory at the file's path makes reading fail with EISDIR in the generic category, passed
  // through unchanged.
  fs::create_directory(file_);
  auto unreadable = file_only.get(kPhone);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, std::error_code(EISDIR, std::generic_category()));
}

// A value that does not decode reads as absent for that account only. Setting it replaces the
// value and keeps the other entry intact.
TEST_F(SecretStoreTest, ValueThatIsNotBase64ReadsAsNoSecretUntilReplaced) {
  write_text("{\"companion-x25519\": \"???\", \"phone:Ab-12345\": \"AQID\"}");
  SecretStore file_only(file_);
  auto broken = file_only.get(secrets::kIdentityAccount);
  ASSERT_TRUE(broken) << broken.error().text();
  EXPECT_FALSE(broken->has_value());

  const Bytes identity = secret_of(32, 5);
  ASSERT_TRUE(file_only.set(secrets::kIdentityAccount, identity));
  EXPECT_EQ(get_ok(file_only, secrets::kIdentityAccount), identity);
  EXPECT_EQ(get_ok(file_only, kPhone), (Bytes{1, 2, 3}));
}

// A successful keychain write never creates the file, and a keychain hit returns without reading
// the file, so even broken content causes no error or warning.
TEST_F(SecretStoreTest, KeychainWinsAndTheFileIsNotConsulted) {
  const Bytes keys = secret_of(64, 6);
  ASSERT_TRUE(store_.set(kPhone, keys));
  EXPECT_EQ(keychain_->item(kPhone), keys);
  EXPECT_FALSE(fs::exists(file_));

  write_text("[]");
  EXPECT_EQ(get_ok(store_, kPhone), keys);
  EXPECT_TRUE(warnings().empty());
}

// When the keychain refuses a write, set still succeeds by storing the secret in the file and logs
// one warning naming the account and the keychain's text.
TEST_F(SecretStoreTest, RefusedWriteFallsBackToTheFileUntilTheKeychainTakesIt) {
  const Bytes old_keys = secret_of(64, 7);
  keychain_->refuse_writes = true;
  ASSERT_TRUE(store_.set(kPhone, old_keys));
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "keychain write failed for phone:Ab-12345 (write refused); using "
                            "owner-only file"});
  EXPECT_FALSE(keychain_->item(kPhone));
  EXPECT_EQ(entries().count(kPhone), 1u);

  // The keychain answers again but has no item: the file's copy is found, silently.
  keychain_->refuse_writes = false;
  EXPECT_EQ(get_ok(store_, kPhone), old_keys);
  // A keychain miss that falls through to the file logs nothing new.
  EXPECT_EQ(warnings().size(), 1u);

  const Bytes new_keys = secret_of(64, 8);
  // Once the keychain accepts the write, the stale file entry is removed, leaving "{}".
  ASSERT_TRUE(store_.set(kPhone, new_keys));
  EXPECT_EQ(keychain_->item(kPhone), new_keys);
  EXPECT_EQ(file_text(), "{}");
  EXPECT_EQ(get_ok(store_, kPhone), new_keys);
}

// A refused keychain read is answered from the file and logs a warning carrying the keychain's
// text.
TEST_F(SecretStoreTest, RefusedReadIsAnsweredFromTheFile) {
  const Bytes keys = secret_of(64, 9);
  ASSERT_TRUE(secrets::write_file(file_, {{kPhone, crypto::b64_encode(keys)}}));
  keychain_->refuse_reads = true;
  EXPECT_EQ(get_ok(store_, kPhone), keys);
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"keychain read failed for phone:Ab-12345: read refused"});
}

// The item is in the keychain, which refuses to read it, and no file exists. get must then return
// the keychain's own error instead of reporting the secret as absent.
TEST_F(SecretStoreTest, RefusedReadWithNothingInTheFileIsAFailureNotAnAbsence) {
  ASSERT_TRUE(store_.set(kPhone, secret_of(64, 11)));
  keychain_->refuse_reads = true;  // a locked keyring, a prompt nobody answers
  const auto read = store_.get(kPhone);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "read refused");
  EXPECT_FALSE(fs::exists(file_));
}

// remove clears the account from both places. A refused keychain delete only logs a warning, so
// remove still succeeds once the file entry is gone.
TEST_F(SecretStoreTest, DeleteClearsBothPlacesEvenWhenTheKeychainRefuses) {
  ASSERT_TRUE(store_.set(kPhone, secret_of(64, 10)));
  ASSERT_TRUE(secrets::write_file(file_, {{kPhone, "AQID"}, {secrets::kIdentityAccount, "AQID"}}));
  ASSERT_TRUE(store_.remove(kPhone));
  EXPECT_FALSE(keychain_->item(kPhone));
  EXPECT_EQ(entries(), (secrets::FileEntries{{secrets::kIdentityAccount, "AQID"}}));
  EXPECT_TRUE(warnings().empty());

  keychain_->refuse_deletes = true;
  ASSERT_TRUE(store_.remove(secrets::kIdentityAccount));
  EXPECT_EQ(file_text(), "{}");
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "keychain delete failed for companion-x25519: delete refused"});
}

// Eight threads each store five distinct accounts while keychain writes are refused, so all forty
// land in the file. The count proves concurrent file updates do not overwrite one another.
TEST_F(SecretStoreTest, ConcurrentFallbacksNeverLoseEachOther) {
  keychain_->refuse_writes = true;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(store_.set(
            secrets::phone_account("phone-" + std::to_string(i) + "-" + std::to_string(round)),
            secret_of(64, static_cast<std::uint8_t>(i))));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(entries().size(), static_cast<std::size_t>(kThreads * 5));
}

}  // namespace
}  // namespace ruskel
