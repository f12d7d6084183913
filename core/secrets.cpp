#include "core/secrets.h"

#include <cstdint>
#include <utility>

#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/store/store.h"

namespace ruskel::secrets {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return log::get("ruskel_core::secrets");
}

// Reads one JSON object whose values are all strings. Unlike the records' reader it takes a key
// given twice, and its last value counts. Error texts never quote the content: it is key material.
class EntriesReader {
 public:
  explicit EntriesReader(std::size_t text_size) : text_size_(text_size) {}

  bool start_object(std::size_t) {
    if (opened_) {
      return wrong_shape();
    }
    opened_ = true;
    return true;
  }
  bool key(std::string& account) {
    account_ = std::move(account);
    return true;
  }
  bool string(std::string& value) {
    if (!account_) {
      return wrong_shape();
    }
    entries_[std::move(*account_)] = std::move(value);
    account_.reset();
    return true;
  }
  bool end_object() { return true; }
  bool null() { return wrong_shape(); }
  bool boolean(bool) { return wrong_shape(); }
  bool number_integer(std::int64_t) { return wrong_shape(); }
  bool number_unsigned(std::uint64_t) { return wrong_shape(); }
  bool number_float(double, const std::string&) { return wrong_shape(); }
  bool binary(json::Value::binary_t&) { return wrong_shape(); }
  bool start_array(std::size_t) { return wrong_shape(); }
  bool end_array() { return wrong_shape(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The parser counts a read past the end too: the text stopped before the object was complete.
    error_ = position > text_size_
                 ? Error{make_error_code(Errc::unexpected_eof), "the secrets file ends too early"}
                 : Error{make_error_code(Errc::invalid_data),
                         "the secrets file is not valid JSON (at byte " + std::to_string(position) +
                             ")"};
    return false;
  }

  Result<FileEntries> result() && {
    if (error_) {
      return fail(std::move(*error_));
    }
    return std::move(entries_);
  }

 private:
  bool wrong_shape() {
    error_ = Error{make_error_code(Errc::invalid_data),
                   "the secrets file is not one JSON object of strings"};
    return false;
  }

  std::size_t text_size_;
  bool opened_ = false;
  std::optional<std::string> account_;
  FileEntries entries_;
  std::optional<Error> error_;
};

}  // namespace

std::string phone_account(const std::string& phone_id) {
  return "phone:" + phone_id;
}

Result<FileEntries> read_file(const std::filesystem::path& path) {
  auto content = store::read_all(path);
  if (!content) {
    return fail(std::move(content).error());
  }
  if (!content->has_value()) {
    return FileEntries{};
  }
  const std::string& text = **content;
  EntriesReader reader(text.size());
  json::Value::sax_parse(text, &reader);
  return std::move(reader).result();
}

Result<void> write_file(const std::filesystem::path& path, const FileEntries& entries) {
  json::Ordered object = json::Ordered::object();
  for (const auto& [account, secret] : entries) {
    object[account] = secret;
  }
  const std::string text = json::pretty(object);
  return store::write_atomic(path, as_bytes(text));
}

SecretStore::SecretStore(std::filesystem::path file) : file_(std::move(file)) {}

SecretStore::SecretStore(std::filesystem::path file, std::string service,
                         std::shared_ptr<Keychain> keychain)
    : file_(std::move(file)), keychain_(std::move(keychain)) {
  if (keychain_) {
    service_ = std::move(service);
  }
}

Result<std::optional<Bytes>> SecretStore::get(const std::string& account) {
  std::optional<Error> unreadable;
  if (service_) {
    auto item = keychain_->get(*service_, account);
    if (item && item->has_value()) {
      return item;
    }
    if (!item) {
      logger()->warn("keychain read failed for {}: {}", account, item.error().text());
      unreadable = std::move(item).error();
    }
  }
  std::lock_guard lock(file_mutex_);
  auto entries = read_file(file_);
  if (!entries) {
    return fail(std::move(entries).error());
  }
  const auto entry = entries->find(account);
  if (entry == entries->end()) {
    // A store that could not answer (locked, no answer) may well hold the secret: not knowing is
    // no absence, or callers would replace or forget it.
    if (unreadable) {
      return fail(std::move(*unreadable));
    }
    return std::optional<Bytes>();
  }
  // A value that is not base64 reads as no secret; the next set replaces it.
  return crypto::b64_decode(entry->second);
}

Result<void> SecretStore::set(const std::string& account, ByteView secret) {
  if (service_) {
    auto written = keychain_->set(*service_, account, secret);
    if (written) {
      // The secret now lives in the credential store alone. A stale copy that stays behind is read
      // only when the store cannot answer.
      (void)remove_from_file(account);
      return {};
    }
    logger()->warn("keychain write failed for {} ({}); using owner-only file", account,
                   written.error().text());
  }
  std::lock_guard lock(file_mutex_);
  auto entries = read_file(file_);
  if (!entries) {
    return fail(std::move(entries).error());
  }
  (*entries)[account] = crypto::b64_encode(secret);
  return write_file(file_, *entries);
}

Result<void> SecretStore::remove(const std::string& account) {
  if (service_) {
    auto removed = keychain_->remove(*service_, account);
    if (!removed) {
      logger()->warn("keychain delete failed for {}: {}", account, removed.error().text());
    }
  }
  return remove_from_file(account);
}

Result<void> SecretStore::remove_from_file(const std::string& account) {
  std::lock_guard lock(file_mutex_);
  auto entries = read_file(file_);
  if (!entries) {
    return fail(std::move(entries).error());
  }
  if (entries->erase(account) == 0) {
    return {};
  }
  return write_file(file_, *entries);
}

}  // namespace ruskel::secrets
