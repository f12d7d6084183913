/*
 * Serves the embedded page from a perfect-hash table: a path hashes to one slot and matches only
 * if that slot's path is identical, its brotli stream inflates to the recorded size, and HTML
 * documents get a content security policy naming the bundle's script hash and their inline-script
 * hashes.
 */
#include "desktop/platform/assets.h"

#include <brotli/decode.h>

#include "desktop/platform/asset_hash.h"

namespace ruskel::platform {

const Asset* AssetTable::find(std::string_view path) const {
  if (assets_.empty()) {
    return nullptr;
  }
  // The table's seed gives each stored path its own slot, so one probe suffices; an unknown path
  // lands on another asset and fails the comparison.
  const auto& candidate = assets_[asset_path_hash(seed_, path) % assets_.size()];
  return candidate.path == path ? &candidate : nullptr;
}

Result<Bytes> decompress(const Asset& asset) {
  Bytes plain(asset.plain_size);
  std::size_t size = plain.size();
  if (BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                              plain.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != plain.size()) {
    return fail(Errc::invalid_data, "asset " + std::string(asset.path) + " does not decompress");
  }
  return plain;
}

std::string content_security_policy(const AssetTable& table, const Asset& document) {
  const std::string ipc = "ipc: " + std::string(kIpcOrigin);
  std::string policy = "default-src 'self' " + ipc +
                       "; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src "
                       "'self'; connect-src " +
                       ipc + "; script-src 'self'";
  if (!table.script_hash().empty()) {
    policy += " " + std::string(table.script_hash());
  }
  for (const auto hash : document.inline_script_hashes) {
    policy += " " + std::string(hash);
  }
  return policy;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view path) {
  AssetResponse response;
  // The root path is served as index.html.
  const Asset* asset = table.find(path == "/" ? "/index.html" : path);
  if (asset == nullptr) {
    return response;
  }
  auto plain = decompress(*asset);
  if (!plain) {
    response.status = 500;
    return response;
  }
  response.status = 200;
  response.mime = asset->mime;
  response.body = std::move(*plain);
  if (asset->path.ends_with(".html")) {
    response.content_security_policy = content_security_policy(table, *asset);
  }
  return response;
}

}  // namespace ruskel::platform
