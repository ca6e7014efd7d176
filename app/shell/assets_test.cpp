// The asset table built from testdata/ui at build time: every file is there
// under its relative path and decompresses to the file's bytes.
#include "app/shell/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace qv::shell {
namespace {

const std::string kSourceDir = std::string(QV_SHELL_SOURCE_DIR) + "/testdata/ui";

// Reads the file in binary so its bytes compare exactly with the decompressed asset; a file that
// cannot be opened reads as an empty string.
std::string read_source(const std::string& relative) {
  std::ifstream in(kSourceDir + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, HoldEveryFileOfTheDirectoryCompressed) {
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSourceDir)) {
    if (entry.is_regular_file()) {
      // generic_string gives "/" separators on every platform, the same spelling the table's paths
      // use.
      on_disk.insert(std::filesystem::relative(entry.path(), kSourceDir).generic_string());
    }
  }
  std::set<std::string> embedded;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    embedded.insert(std::string(asset.path));
    const std::optional<std::string> content = AssetSet::decompress(asset);
    // An entry that fails to decompress stops the test here, before its empty content is compared.
    ASSERT_TRUE(content.has_value()) << asset.path;
    EXPECT_EQ(*content, read_source(std::string(asset.path))) << asset.path;
    // Text compresses: the table holds the packed form, not a copy.
    if (asset.size > 512) {
      EXPECT_LT(asset.compressed_size, asset.size) << asset.path;
    }
  }
  // Set equality catches both a file missing from the table and an entry with no file behind it.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(embedded.count("index.html"));
}

TEST(EmbeddedAssets, FindNamesFilesByUrlPath) {
  const AssetSet assets(embedded_assets());
  struct Case {
    const char* path;
    const char* found;  // nullptr: nothing
  };
  // find drops only one leading "/" and does no normalising, decoding or case folding, so a
  // doubled slash, "..", "%69", a different case and a trailing "/" each name nothing.
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/checks.js", "checks.js"},
      {"/sub/nested.txt", "sub/nested.txt"},
      {"/missing.js", nullptr},
      {"//index.html", nullptr},
      {"/../ui/index.html", nullptr},
      {"/INDEX.HTML", nullptr},
      {"/%69ndex.html", nullptr},
      {"/index.html/", nullptr},
  };
  for (const Case& c : cases) {
    const EmbeddedAsset* asset = assets.find(c.path);
    if (c.found == nullptr) {
      EXPECT_EQ(asset, nullptr) << c.path;
    } else {
      ASSERT_NE(asset, nullptr) << c.path;
      EXPECT_EQ(asset->path, c.found) << c.path;
    }
  }
}

TEST(EmbeddedAssets, ADamagedEntryDoesNotDecompress) {
  const EmbeddedAsset& original = *AssetSet(embedded_assets()).find("index.html");
  std::string bytes(reinterpret_cast<const char*>(original.compressed), original.compressed_size);
  // Flipping bits in the middle of a copy of the stream leaves the original table untouched.
  bytes[bytes.size() / 2] ^= 0x55;
  const EmbeddedAsset damaged{original.path, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size(), original.size};
  EXPECT_FALSE(AssetSet::decompress(damaged).has_value());
  // With the recorded size one too large, uncompress returns Z_OK after writing size bytes into a
  // buffer of size + 1, and the length check alone turns the entry away.
  const EmbeddedAsset wrong_length{original.path, original.compressed, original.compressed_size,
                                   original.size + 1};
  EXPECT_FALSE(AssetSet::decompress(wrong_length).has_value());
}

}  // namespace
}  // namespace qv::shell
