#pragma once

// The core's key material: the identity secret and each phone's pair keys, under short account
// names. The platform's credential store is preferred; the owner-only file secrets.json takes over,
// secret by secret, whenever the store cannot answer, and holds everything when there is no store.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/result.h"

namespace ruskel::secrets {

// The platform's credential store: items addressed by a service and an account whose data is the
// secret's raw bytes. Implementations may be called from several threads at once.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's data; nothing when there is no such item.
  virtual Result<std::optional<Bytes>> get(const std::string& service,
                                           const std::string& account) = 0;
  // Creates the item or replaces its data.
  virtual Result<void> set(const std::string& service, const std::string& account,
                           ByteView data) = 0;
  // Deletes the item; an item that does not exist counts as deleted.
  virtual Result<void> remove(const std::string& service, const std::string& account) = 0;
};

// Account name -> the secret in unpadded URL-safe base64, in ascending byte order of the names.
using FileEntries = std::map<std::string, std::string>;

inline constexpr char kIdentityAccount[] = "companion-x25519";

// "phone:" followed by the phone id, unchanged.
std::string phone_account(const std::string& phone_id);

// The entries of a secrets file; a missing file has none.
Result<FileEntries> read_file(const std::filesystem::path& path);
// Replaces the file atomically (mode 0600) with the entries as pretty JSON.
Result<void> write_file(const std::filesystem::path& path, const FileEntries& entries);

// Callers never learn where a secret went. Credential-store trouble is logged and the file takes
// over; trouble with the file is returned. Safe to share between threads.
class SecretStore {
 public:
  // Every secret in `file`; the credential store is never asked.
  explicit SecretStore(std::filesystem::path file);
  // Prefers `keychain` under `service`; a null keychain means the file alone.
  SecretStore(std::filesystem::path file, std::string service, std::shared_ptr<Keychain> keychain);

  Result<std::optional<Bytes>> get(const std::string& account);
  Result<void> set(const std::string& account, ByteView secret);
  // Deletes the secret wherever it lives; a secret that exists nowhere counts as deleted.
  Result<void> remove(const std::string& account);
  // Drops the account from the file only; a missing file stays missing.
  Result<void> remove_from_file(const std::string& account);

  // The credential store's service name; none when the store uses the file alone.
  const std::optional<std::string>& service() const { return service_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::optional<std::string> service_;
  std::shared_ptr<Keychain> keychain_;
  std::mutex file_mutex_;  // every read and read-modify-write of file_
};

}  // namespace ruskel::secrets
