// Fuzz target: Page::decode of any bytes.
//
// The input is taken as a page image as it stands, and once more with its CRC
// made right (when it is 8192 bytes long), so that the checks behind the CRC
// (magic, version, type) and the meta-page reader get inputs that pass it.
// A page that decodes must encode back to an image that decodes to itself.
#include <cstdint>
#include <cstring>

#include "core/storage/meta.h"
#include "core/storage/page.h"
#include "core/util/crc32.h"
#include "fuzz/fuzz_check.h"

namespace {

void check_page(qv::ByteView image) {
  auto page = qv::Page::decode(image);
  if (!page.ok()) return;
  FUZZ_CHECK(image.size() == qv::PAGE_SIZE);
  FUZZ_CHECK(page->body.size() == qv::BODY_SIZE);
  const qv::Bytes again = page->encode();
  FUZZ_CHECK(again.size() == qv::PAGE_SIZE);
  auto decoded = qv::Page::decode(again);
  FUZZ_CHECK(decoded.ok());
  FUZZ_CHECK(decoded->body == page->body && decoded->page_id == page->page_id &&
             decoded->write_seq == page->write_seq && decoded->flags == page->flags &&
             decoded->page_type == page->page_type &&
             decoded->format_version == page->format_version);
  // The meta reader takes any page that decodes.
  auto meta = qv::decode_meta_page(*page);
  if (meta.ok()) {
    auto meta_again = qv::decode_meta_page(qv::encode_meta_page(*meta));
    FUZZ_CHECK(meta_again.ok() && *meta_again == *meta);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv::ByteView image(data, size);
  check_page(image);
  if (size == qv::PAGE_SIZE) {
    qv::Bytes fixed(data, data + size);
    qv::store_le<uint32_t>(fixed.data() + qv::kPageCrcOffset,
                           qv::crc32_of(qv::ByteView(fixed).subspan(qv::kPageCrcCoverageStart)));
    check_page(fixed);
  }
  return 0;
}
