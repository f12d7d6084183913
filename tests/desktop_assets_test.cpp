// The embedded page: every file of the page's build is served back byte for byte from the perfect
// hash table, and the HTML document carries the content security policy with the script's hash.

#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "desktop/platform/assets.h"

namespace ruskel::platform {
namespace {

namespace fs = std::filesystem;

// The folder the build embedded: the page's build output once it exists, else the placeholder.
fs::path page_root() {
  // The choice hinges on index.html existing, so a page folder without its document still falls
  // back to the placeholder.
  const fs::path page = RUSKEL_PAGE_DIR;
  return fs::exists(page / "index.html") ? page : fs::path(RUSKEL_PLACEHOLDER_DIR);
}

// Reads the whole file in binary mode so bytes compare exactly; a file that cannot be opened
// yields an empty string.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Builds a content security policy source: the SHA-256 digest, base64-encoded in the original
// padded alphabet, wrapped as 'sha256-…'.
std::string sha256_source(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // The encoded length counts the terminating NUL, so the buffer holds 45 bytes and the string
  // built from it stops at 44 characters.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST(DesktopAssets, ServesEveryPageFileByteForByte) {
  const auto& table = embedded_assets();
  std::set<std::string> expected;
  for (const auto& item : fs::recursive_directory_iterator(page_root())) {
    if (!item.is_regular_file()) {
      continue;
    }
    // Keys look like the table's: a leading slash plus the relative path with forward slashes, so
    // assets/app.js under the root becomes /assets/app.js.
    const auto path = "/" + item.path().lexically_relative(page_root()).generic_string();
    expected.insert(path);
    SCOPED_TRACE(path);
    const auto response = serve_asset(table, path);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(text(response.body), read(item.path()));
    // Only HTML documents carry a policy; every other file must have none.
    EXPECT_EQ(response.content_security_policy.has_value(), path.ends_with(".html"));
  }
  std::set<std::string> embedded;
  for (const auto& asset : table.assets()) {
    embedded.insert(std::string(asset.path));
  }
  // Comparing the two sets also catches embedded assets that the folder no longer holds, which the
  // loop above cannot see.
  EXPECT_EQ(embedded, expected);
}

TEST(DesktopAssets, AnswersUnknownPathsWithNotFound) {
  // Near misses: wrong extension, a folder, wrong case, no leading slash and an absent file, so
  // lookup must be exact and case-sensitive.
  constexpr std::array<const char*, 5> kUnknown{"/index.htm", "/assets/", "/INDEX.HTML",
                                                "index.html", "/assets/missing.js"};
  for (const char* path : kUnknown) {
    SCOPED_TRACE(path);
    const auto response = serve_asset(embedded_assets(), path);
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(response.body.empty());
  }
  // The origin's root is the document.
  EXPECT_EQ(text(serve_asset(embedded_assets(), "/").body), read(page_root() / "index.html"));
}

TEST(DesktopAssets, DocumentCarriesThePolicyWithTheScriptHash) {
  const auto& table = embedded_assets();
  std::string script;
  // The last .js file the iterator yields is kept, so the hash check is meaningful with a single
  // script.
  for (const auto& item : fs::directory_iterator(page_root() / "assets")) {
    if (item.path().extension() == ".js") {
      script = read(item.path());
    }
  }
  ASSERT_FALSE(script.empty());
  const auto hash = sha256_source(script);
  // 53 characters: 8 for 'sha256-, 44 base64 characters for the 32-byte digest, and the closing
  // quote.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_EQ(table.script_hash(), hash);

  const auto document = serve_asset(table, "/index.html");
  ASSERT_TRUE(document.content_security_policy);
  // The policy must match exactly, with the script's hash as the only script source besides
  // 'self'.
  EXPECT_EQ(*document.content_security_policy,
            "default-src 'self' ipc: ipc://localhost; img-src 'self' data:; style-src 'self' "
            "'unsafe-inline'; font-src 'self'; connect-src ipc: ipc://localhost; script-src "
            "'self' " +
                hash);
  EXPECT_EQ(document.mime, "text/html; charset=utf-8");
}

// Only these three extensions are checked; assets of any other type pass whatever their type.
TEST(DesktopAssets, TypesFollowTheExtension) {
  for (const auto& asset : embedded_assets().assets()) {
    SCOPED_TRACE(std::string(asset.path));
    const auto ext = fs::path(std::string(asset.path)).extension().string();
    if (ext == ".js") {
      EXPECT_EQ(asset.mime, "text/javascript; charset=utf-8");
    } else if (ext == ".css") {
      EXPECT_EQ(asset.mime, "text/css; charset=utf-8");
    } else if (ext == ".ttf") {
      EXPECT_EQ(asset.mime, "font/ttf");
    }
  }
}

}  // namespace
}  // namespace ruskel::platform
