// Fuzz target: decode_meta_page of a page built from the input.
//
// Input: byte 0 picks the page type, bytes 1..8 the page id (little-endian),
// the rest fills the body from its start (zeros after it). A meta record that
// decodes must survive encode_meta_page and decode again unchanged.
#include <algorithm>
#include <cstdint>

#include "core/storage/meta.h"
#include "core/storage/page.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  // Mostly a Meta page with id 0, so the interesting checks are reached.
  const auto type = static_cast<qv::PageType>(data[0] % 8 < 5 ? 4 : data[0] % 5);
  const uint64_t page_id = (data[0] & 0x80) != 0 ? qv::load_le<uint64_t>(data + 1) : 0;
  qv::Page page = qv::Page::make(page_id, type);
  std::copy_n(data + 9, std::min(size - 9, qv::BODY_SIZE), page.body.begin());

  auto meta = qv::decode_meta_page(page);
  if (!meta.ok()) return 0;
  FUZZ_CHECK(type == qv::PageType::Meta && page_id == 0);
  const qv::Page encoded = qv::encode_meta_page(*meta);
  FUZZ_CHECK(encoded.body.size() == qv::BODY_SIZE);
  // The 64 bytes that hold the record are written back exactly.
  FUZZ_CHECK(std::equal(encoded.body.begin(), encoded.body.begin() + 64, page.body.begin()));
  auto again = qv::decode_meta_page(encoded);
  FUZZ_CHECK(again.ok() && *again == *meta);
  auto image = qv::Page::decode(encoded.encode());
  FUZZ_CHECK(image.ok());
  return 0;
}
