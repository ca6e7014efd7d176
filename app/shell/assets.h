// The page's asset set: the files of the page, built into the program.
//
// Each file is kept zlib-compressed in read-only data (the table is generated
// at build time by qv-embed-assets from the page's directory) and is
// decompressed only when the web view asks for it. Nothing here reads the
// disk. Paths are relative to the page's directory, with "/" separators
// ("index.html", "img/logo.png").
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::shell {

struct EmbeddedAsset {
  std::string_view path;
  const unsigned char* compressed;
  size_t compressed_size;
  size_t size;  // after decompression
};

// The table of the program it is linked into (each executable has its own).
[[nodiscard]] std::span<const EmbeddedAsset> embedded_assets();

class AssetSet {
 public:
  explicit AssetSet(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

  // The asset that an app URL's path names: "/" and "" are "index.html";
  // one leading "/" is dropped; a query or fragment must already be cut off.
  // No decoding is done, so "%2e%2e" names nothing.
  [[nodiscard]] const EmbeddedAsset* find(std::string_view url_path) const;

  // The asset's bytes, or nothing when they do not decompress to exactly
  // the recorded length (a damaged table).
  [[nodiscard]] static std::optional<std::string> decompress(const EmbeddedAsset& asset);

  [[nodiscard]] std::span<const EmbeddedAsset> all() const { return assets_; }

 private:
  std::span<const EmbeddedAsset> assets_;
};

}  // namespace qv::shell
