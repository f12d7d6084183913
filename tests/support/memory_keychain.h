#pragma once

// A credential store in memory for engine tests: it keeps secrets off the disk (so a test can fill
// the disk without failing the key writes), counts the reads of phone keys, and can be locked for
// them as a desktop locks its keyring.

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/secrets.h"

namespace ruskel::testing {

class MemoryKeychain final : public secrets::Keychain {
 public:
  Result<std::optional<Bytes>> get(const std::string& service,
                                   const std::string& account) override {
    if (account.starts_with("phone:")) {
      ++phone_reads;
      if (locked) {
        return fail(Errc::other, "the keyring is locked");
      }
    }
    std::lock_guard lock(mutex_);
    const auto item = items_.find(service + "/" + account);
    return item == items_.end() ? std::optional<Bytes>() : std::optional<Bytes>(item->second);
  }
  Result<void> set(const std::string& service, const std::string& account, ByteView data) override {
    std::lock_guard lock(mutex_);
    items_[service + "/" + account] = Bytes(data.begin(), data.end());
    return {};
  }
  Result<void> remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    items_.erase(service + "/" + account);
    return {};
  }

  std::atomic<int> phone_reads = 0;
  std::atomic<bool> locked = false;  // reads of phone keys fail, as with a locked keyring

 private:
  std::mutex mutex_;
  std::map<std::string, Bytes> items_;
};

}  // namespace ruskel::testing
