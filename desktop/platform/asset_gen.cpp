// Build-time generator of the embedded page: compresses every file of the page's build output
// with brotli and writes a C++ source holding the streams, a perfect-hash lookup table over their
// paths, the script hash for the content security policy and each document's inline-script hashes.
//
// usage: ruskel-asset-gen <page folder> <fallback folder> <output .cpp> [function name]
// The fallback folder is used while the page has not been built yet (no index.html). The table is
// returned by ruskel::platform::<function name>(), embedded_assets() unless named.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <sodium.h>

#include "desktop/platform/asset_hash.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // "/index.html"
  std::string plain;
  std::string compressed;
  std::vector<std::string> inline_hashes;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::cerr << "asset-gen: brotli failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64 with padding>'", the form a content security policy source takes.
std::string csp_hash(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Hashes of the <script> elements without a src attribute.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> hashes;
  std::size_t at = 0;
  while ((at = html.find("<script", at)) != std::string::npos) {
    const auto tag_end = html.find('>', at);
    const auto close = html.find("</script>", tag_end);
    if (tag_end == std::string::npos || close == std::string::npos) {
      break;
    }
    const auto tag = html.substr(at, tag_end - at);
    if (tag.find(" src=") == std::string::npos) {
      hashes.push_back(csp_hash(html.substr(tag_end + 1, close - tag_end - 1)));
    }
    at = close;
  }
  return hashes;
}

// The first seed that sends every path to its own slot of a table as large as the path count.
std::uint32_t find_seed(const std::vector<Entry>& entries) {
  const auto n = static_cast<std::uint32_t>(entries.size());
  for (std::uint32_t seed = 0; seed < (1u << 24); ++seed) {
    std::vector<bool> used(n, false);
    bool clash = false;
    for (const auto& entry : entries) {
      const auto slot = ruskel::platform::asset_path_hash(seed, entry.path) % n;
      clash = clash || used[slot];
      used[slot] = true;
    }
    if (!clash) {
      return seed;
    }
  }
  std::cerr << "asset-gen: no perfect hash seed found\n";
  std::exit(1);
}

std::string mime_of(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) {
      return type;
    }
  }
  return "application/octet-stream";
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || sodium_init() < 0) {
    std::cerr << "usage: ruskel-asset-gen <page folder> <fallback folder> <output .cpp> [name]\n";
    return 2;
  }
  const std::string function = argc == 5 ? argv[4] : "embedded_assets";
  fs::path root = argv[1];
  if (!fs::exists(root / "index.html")) {
    root = argv[2];
  }
  std::vector<Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) {
      continue;
    }
    Entry entry;
    entry.path = "/" + item.path().lexically_relative(root).generic_string();
    entry.plain = read_file(item.path());
    entry.compressed = compress(entry.plain);
    if (entry.path.ends_with(".html")) {
      entry.inline_hashes = inline_script_hashes(entry.plain);
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  if (entries.empty()) {
    std::cerr << "asset-gen: no files in " << root << "\n";
    return 1;
  }

  std::string script_hash;
  for (const auto& entry : entries) {
    if (entry.path.starts_with("/assets/") && entry.path.ends_with(".js")) {
      script_hash = csp_hash(entry.plain);
      break;
    }
  }
  const auto seed = find_seed(entries);
  const auto n = static_cast<std::uint32_t>(entries.size());
  std::vector<std::size_t> slots(n);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    slots[ruskel::platform::asset_path_hash(seed, entries[i].path) % n] = i;
  }

  std::ostringstream out;
  out << "// Generated by ruskel-asset-gen from " << root.generic_string() << ". Do not edit.\n"
      << "#include \"desktop/platform/assets.h\"\n\nnamespace ruskel::platform {\nnamespace {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "const unsigned char kData" << i << "[] = {";
    for (std::size_t b = 0; b < entries[i].compressed.size(); ++b) {
      out << (b % 24 == 0 ? "\n" : "")
          << static_cast<unsigned>(static_cast<unsigned char>(entries[i].compressed[b])) << ",";
    }
    out << "\n};\n";
    out << "const std::string_view kInline" << i << "[] = {";
    for (const auto& hash : entries[i].inline_hashes) {
      out << quoted(hash) << ",";
    }
    out << "\"\"};\n";
  }
  out << "const Asset kAssets[] = {\n";
  for (const auto slot : slots) {
    const auto& entry = entries[slot];
    out << "  {" << quoted(entry.path) << ", " << quoted(mime_of(entry.path)) << ", {kData" << slot
        << ", sizeof kData" << slot << "}, " << entry.plain.size() << "u, {kInline" << slot << ", "
        << entry.inline_hashes.size() << "}},\n";
  }
  out << "};\n}  // namespace\n\n"
      << "const AssetTable& " << function << "() {\n"
      << "  static const AssetTable table{kAssets, " << seed << "u, " << quoted(script_hash)
      << "};\n  return table;\n}\n\n}  // namespace ruskel::platform\n";

  std::ofstream(argv[3], std::ios::binary) << out.str();
  return 0;
}
