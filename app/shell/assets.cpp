#include "app/shell/assets.h"

#include <zlib.h>

namespace qv::shell {

const EmbeddedAsset* AssetSet::find(std::string_view url_path) const {
  if (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  if (url_path.empty()) url_path = "index.html";
  for (const EmbeddedAsset& asset : assets_) {
    if (asset.path == url_path) return &asset;
  }
  return nullptr;
}

std::optional<std::string> AssetSet::decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  uLongf size = static_cast<uLongf>(asset.size);
  // One byte more than recorded would be room enough to notice a longer
  // stream, but uncompress already fails with Z_BUF_ERROR when the output
  // does not fit, so an exact buffer checks both directions.
  const int status = uncompress(reinterpret_cast<Bytef*>(out.data()), &size, asset.compressed,
                                static_cast<uLong>(asset.compressed_size));
  if (status != Z_OK || size != asset.size) return std::nullopt;
  return out;
}

}  // namespace qv::shell
