/*
 * Turns a Page into its 8192-byte image and back. encode writes each header field at its fixed
 * offset, copies in the body, and stores the CRC last. Both decode overloads share decode_header,
 * which runs every check in order and builds the page without its body. The ByteView overload then
 * copies the body out, while the Bytes&& overload shifts it inside the caller's buffer and keeps
 * that buffer.
 */
#include "core/storage/page.h"

#include <cstdio>
#include <cstdlib>

#include "core/util/crc32.h"

namespace qv {
namespace {

// Tags 0 through 4 are accepted, and decode rejects any tag of 5 or more, so this must equal the
// number of PageType enumerators.
constexpr uint8_t kPageTypeCount = 5;

uint32_t page_crc(ByteView image) {
  // Coverage starts at byte 32, so the CRC field at 24..27 lies outside it. The result is the same
  // whether that field still holds zero or an old value, which lets encode compute before storing
  // and decode check the image in place.
  return crc32_of(image.subspan(kPageCrcCoverageStart, PAGE_SIZE - kPageCrcCoverageStart));
}

}  // namespace

const char* page_type_name(PageType type) {
  switch (type) {
    case PageType::Free:
      return "Free";
    case PageType::Data:
      return "Data";
    case PageType::Index:
      return "Index";
    case PageType::Overflow:
      return "Overflow";
    case PageType::Meta:
      return "Meta";
  }
  // Each named enumerator returns from the switch, so only a value cast from an out-of-range tag
  // reaches this line.
  return "Unknown";
}

Page Page::make(uint64_t page_id, PageType type) {
  Page page;
  // The body is filled to exactly BODY_SIZE zeros, which meets the length encode requires.
  page.body.assign(BODY_SIZE, 0);
  page.page_id = page_id;
  page.page_type = type;
  return page;
}

Bytes Page::encode() const {
  // Not an assert(): release builds define NDEBUG, and a page with a short
  // body must never reach the log or the page file.
  if (body.size() != BODY_SIZE) {
    std::fputs("page body must be BODY_SIZE\n", stderr);
    std::abort();
  }
  // The image starts zeroed, so bytes 28..127 stay zero because no field is written there.
  Bytes image(PAGE_SIZE, 0);
  std::memcpy(image.data(), kPageMagic, sizeof kPageMagic);
  store_le<uint16_t>(image.data() + 4, format_version);
  image[6] = static_cast<uint8_t>(page_type);
  image[7] = flags;
  store_le<uint64_t>(image.data() + 8, page_id);
  store_le<uint64_t>(image.data() + 16, write_seq);
  std::memcpy(image.data() + HEADER_SIZE, body.data(), BODY_SIZE);
  // This runs after every covered byte is in place, since the CRC must see the final header tail
  // and body.
  store_le<uint32_t>(image.data() + kPageCrcOffset, page_crc(image));
  return image;
}

namespace {

// The checks of decode, in their order; on success the page with every field
// but the body.
Result<Page> decode_header(ByteView image) {
  if (image.size() != PAGE_SIZE) {
    return CoreError::invalid_page_size(PAGE_SIZE, image.size());
  }
  if (std::memcmp(image.data(), kPageMagic, sizeof kPageMagic) != 0) {
    return CoreError::invalid_magic({image[0], image[1], image[2], image[3]});
  }
  const auto version = load_le<uint16_t>(image.data() + 4);
  if (version != kPageFormatVersion) {
    return CoreError::unsupported_format_version(version);
  }
  const uint8_t tag = image[6];
  if (tag >= kPageTypeCount) {
    return CoreError::invalid_page_type(tag);
  }
  const auto page_id = load_le<uint64_t>(image.data() + 8);
  const auto stored = load_le<uint32_t>(image.data() + kPageCrcOffset);
  // The CRC is computed only after length, magic, version and tag have passed, so a wrong-size
  // image never reaches subspan.
  const uint32_t computed = page_crc(image);
  if (stored != computed) {
    // The page_id reported here comes from header bytes the CRC does not cover, so it may itself
    // be damaged.
    return CoreError::checksum_mismatch(page_id, stored, computed);
  }
  Page page;
  page.page_id = page_id;
  page.write_seq = load_le<uint64_t>(image.data() + 16);
  page.format_version = kPageFormatVersion;
  page.flags = image[7];
  page.page_type = static_cast<PageType>(tag);
  return page;
}

}  // namespace

Result<Page> Page::decode(ByteView image) {
  QV_ASSIGN_OR_RETURN(Page page, decode_header(image));
  // The length was checked, so this copies exactly BODY_SIZE bytes, offsets 128..8191.
  page.body.assign(image.begin() + HEADER_SIZE, image.end());
  return page;
}

Result<Page> Page::decode(Bytes&& image) {
  QV_ASSIGN_OR_RETURN(Page page, decode_header(image));
  // The body takes over the image's buffer: no second allocation per read.
  std::memmove(image.data(), image.data() + HEADER_SIZE, BODY_SIZE);
  image.resize(BODY_SIZE);
  page.body = std::move(image);
  return page;
}

}  // namespace qv
