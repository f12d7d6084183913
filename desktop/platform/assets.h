#pragma once

// The page's files, brotli-compressed into the program at build time and served decompressed from
// the application's own scheme.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace ruskel::platform {

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  ByteView compressed;  // one brotli stream of the whole file
  std::size_t plain_size;
  std::span<const std::string_view> inline_script_hashes;
};

// Paths are found through a perfect hash fixed at build time: one probe, then an exact compare.
class AssetTable {
 public:
  constexpr AssetTable(std::span<const Asset> assets, std::uint32_t seed,
                       std::string_view script_hash)
      : assets_(assets), seed_(seed), script_hash_(script_hash) {}

  const Asset* find(std::string_view path) const;
  std::span<const Asset> assets() const { return assets_; }
  // "'sha256-…'" of the page's script, for the content security policy.
  std::string_view script_hash() const { return script_hash_; }

 private:
  std::span<const Asset> assets_;
  std::uint32_t seed_;
  std::string_view script_hash_;
};

// The table the build embedded.
const AssetTable& embedded_assets();

Result<Bytes> decompress(const Asset& asset);

// What the scheme handler answers for one request path.
struct AssetResponse {
  int status = 404;
  std::string mime;
  std::optional<std::string> content_security_policy;  // on HTML documents only
  Bytes body;
};
AssetResponse serve_asset(const AssetTable& table, std::string_view path);

// The page's policy for one HTML document: the fixed directives, then the script sources.
std::string content_security_policy(const AssetTable& table, const Asset& document);

// The origin the page is served from, and where its invocations count as coming from.
inline constexpr std::string_view kAppScheme = "ruskel-app";
inline constexpr std::string_view kAppOrigin = "ruskel-app://localhost";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

}  // namespace ruskel::platform
